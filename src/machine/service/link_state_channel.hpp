#pragma once

#include <cstdint>

#include "link/wake.hpp"
#include "machine/link/link_state.hpp"
#include "machine/link/state_watch.hpp"

namespace norvo_machine::service {

/// The single-value channel of the link's state: the reconnect loop, the session and the
/// shutdown write it; the link-state publisher and the self-update loop watch it.
using LinkStateChannel = link::StateWatch;

/// One watcher of the channel: it sees only the newest value, and each value once.
class LinkStateReceiver {
public:
    /// The value held now counts as seen.
    explicit LinkStateReceiver(LinkStateChannel channel)
        : channel_(std::move(channel)), seen_(channel_.version()) {}

    /// Whether a value was stored since the last look.
    bool has_changed() const { return channel_.version() != seen_; }

    /// The current value, marked as seen.
    link::LinkState borrow_and_update() {
        seen_ = channel_.version();
        return channel_.get();
    }

    /// Fires `wake` after every later change (one subscription per receiver).
    void watch(norvo_link::WakePtr const& wake) { sub_ = channel_.subscribe(wake); }

private:
    LinkStateChannel channel_;
    std::uint64_t seen_ = 0;
    norvo_link::WakeList::Subscription sub_{};
};

}  // namespace norvo_machine::service

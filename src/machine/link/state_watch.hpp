#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "link/wake.hpp"
#include "machine/link/link_state.hpp"

namespace norvo_machine::link {

/// The link state as one shared value that watchers follow: the reconnect loop publishes
/// `Connecting` and `Down`, the session `Up`, and a `plan` message may refresh the plan inside
/// `Up`. Copies share the value. Safe to use from any thread.
class StateWatch {
    struct Core {
        std::mutex mutex;
        LinkState value{};
        std::uint64_t version = 0;
        norvo_link::WakeList wakes;
    };

public:
    /// Replaces the value, marks it changed and wakes every watcher.
    void replace(LinkState value) {
        {
            std::lock_guard lock(core_->mutex);
            core_->value = std::move(value);
            ++core_->version;
        }
        core_->wakes.fire_all();
    }

    /// Runs `change` on the value under the lock; when it returns true the value counts as
    /// changed and the watchers are woken after the lock is released.
    void modify(std::function<bool(LinkState&)> const& change) {
        bool changed = false;
        {
            std::lock_guard lock(core_->mutex);
            changed = change(core_->value);
            if (changed) {
                ++core_->version;
            }
        }
        if (changed) {
            core_->wakes.fire_all();
        }
    }

    LinkState get() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    /// Advances on every change.
    std::uint64_t version() const {
        std::lock_guard lock(core_->mutex);
        return core_->version;
    }

    /// Fires `wake` after every later change.
    [[nodiscard]] norvo_link::WakeList::Subscription subscribe(norvo_link::WakePtr const& wake) {
        return core_->wakes.subscribe(wake);
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_machine::link

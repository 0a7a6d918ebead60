#pragma once

#include <atomic>
#include <cstdint>

#include "link/wake.hpp"

namespace norvo_link {

/// A watch without a value: every change bumps the version and wakes every subscriber, who
/// then looks again at what changed.
class ChangeSignal {
public:
    void changed() {
        version_.fetch_add(1);
        wakes_.fire_all();
    }

    void close() {
        closed_.store(true);
        wakes_.fire_all();
    }

    bool closed() const { return closed_.load(); }

    std::uint64_t version() const { return version_.load(); }

    [[nodiscard]] WakeList::Subscription subscribe(WakePtr const& wake) {
        return wakes_.subscribe(wake);
    }

private:
    std::atomic<std::uint64_t> version_{0};
    std::atomic<bool> closed_{false};
    WakeList wakes_;
};

}  // namespace norvo_link

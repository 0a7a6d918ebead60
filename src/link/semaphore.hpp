/*
 * Hands out a limited number of permits without ever blocking for one: try_acquire answers at
 * once, and a caller that finds none can subscribe to be woken. The count, the closed flag and the
 * wake list sit in one shared core, which each held permit also owns, so a permit can outlive the
 * semaphore object.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "link/wake.hpp"

namespace norvo_link {

/// A counting semaphore whose permits are owned values: a permit gives its count back when it
/// goes. A closed semaphore hands out nothing.
class Semaphore {
    struct Core {
        std::mutex mutex;
        std::size_t available = 0;
        bool closed = false;
        WakeList wakes;
    };

public:
    class Permit {
    public:
        Permit() = default;

        explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}

        Permit(Permit&&) noexcept = default;

        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
            }
            return *this;
        }

        ~Permit() { release(); }

        explicit operator bool() const { return core_ != nullptr; }

        // Clearing core_ at the end makes a second call, or the destructor after an explicit
        // release, do nothing, so one permit adds one to the count.
        void release() {
            if (!core_) {
                return;
            }
            {
                std::lock_guard lock(core_->mutex);
                ++core_->available;
            }
            // Fired after the lock's scope has ended, so a woken party that calls try_acquire does
            // not meet a mutex this thread still holds.
            core_->wakes.fire_all();
            core_.reset();
        }

    private:
        std::shared_ptr<Core> core_{};
    };

    explicit Semaphore(std::size_t permits) { core_->available = permits; }

    enum class Taken { Yes, Busy, Closed };

    /// One permit now, or why not.
    std::pair<Taken, Permit> try_acquire() {
        std::lock_guard lock(core_->mutex);
        // Closed is tested before the count, so permits returned after close() raise the count but
        // are not handed out again.
        if (core_->closed) {
            return {Taken::Closed, Permit()};
        }
        if (core_->available == 0) {
            return {Taken::Busy, Permit()};
        }
        --core_->available;
        // With one permit, the count goes from 1 to 0 here and the next call gets Busy. The
        // temporary Permit must be empty once moved from: its destructor runs while the mutex is
        // held, and a release there would lock it again.
        return {Taken::Yes, Permit(core_)};
    }

    void close() {
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
        }
        core_->wakes.fire_all();
    }

    std::size_t available() const {
        std::lock_guard lock(core_->mutex);
        return core_->available;
    }

    // Looks at neither the count nor the closed flag, so try again after subscribing: a permit may
    // have come back since the Busy answer.
    [[nodiscard]] WakeList::Subscription subscribe(WakePtr const& wake) {
        return core_->wakes.subscribe(wake);
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_link

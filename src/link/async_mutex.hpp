#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "link/wake.hpp"

namespace norvo_link {

/// An asynchronous mutex that hands its lock on in the order it was asked for. A task asks
/// with `enqueue`, waits until its ticket is granted, and then holds the lock until the ticket
/// goes. A ticket given up before its grant leaves the queue; one given up after passes the
/// lock on.
class AsyncMutex {
    struct Waiter {
        WakePtr wake;
        bool granted = false;
    };

    struct Core {
        std::mutex mutex;
        bool locked = false;
        std::deque<std::shared_ptr<Waiter>> queue;
    };

public:
    class Ticket {
    public:
        Ticket() = default;

        Ticket(std::shared_ptr<Core> core, std::shared_ptr<Waiter> waiter)
            : core_(std::move(core)), waiter_(std::move(waiter)) {}

        Ticket(Ticket&&) noexcept = default;

        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
                waiter_ = std::move(o.waiter_);
            }
            return *this;
        }

        ~Ticket() { release(); }

        bool granted() const {
            if (!core_) {
                return false;
            }
            if (!waiter_) {
                return true;  // taken at once by `try_lock`
            }
            std::lock_guard lock(core_->mutex);
            return waiter_->granted;
        }

        void release() {
            if (!core_) {
                return;
            }
            std::shared_ptr<Waiter> next;
            {
                std::lock_guard lock(core_->mutex);
                if (!waiter_ || waiter_->granted) {
                    if (core_->queue.empty()) {
                        core_->locked = false;
                    } else {
                        next = core_->queue.front();
                        core_->queue.pop_front();
                        next->granted = true;
                    }
                } else {
                    std::erase(core_->queue, waiter_);
                }
            }
            if (next) {
                next->wake->fire();
            }
            core_.reset();
            waiter_.reset();
        }

    private:
        std::shared_ptr<Core> core_{};
        std::shared_ptr<Waiter> waiter_{};
    };

    /// A ticket that is granted now when the mutex is free, or later in turn; `wake` is fired
    /// at the grant.
    Ticket enqueue(WakePtr wake) {
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(wake), false});
        std::lock_guard lock(core_->mutex);
        if (!core_->locked) {
            core_->locked = true;
            waiter->granted = true;
        } else {
            core_->queue.push_back(waiter);
        }
        return Ticket(core_, waiter);
    }

    /// A granted ticket when the mutex is free; otherwise an empty one, and nothing queued.
    Ticket try_lock() {
        std::lock_guard lock(core_->mutex);
        if (core_->locked) {
            return Ticket();
        }
        core_->locked = true;
        return Ticket(core_, nullptr);
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_link

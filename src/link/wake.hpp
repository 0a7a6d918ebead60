#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_link {

/// One waiting task's wake-up: any thread may fire it; the task that owns it waits on its own
/// executor, which must run one handler at a time (a strand or a one-thread context). A fire
/// that comes before the wait is kept, so a task subscribes, checks its conditions, and only
/// then waits. Wake-ups may be spurious: waiters check again after every one.
class Wake : public std::enable_shared_from_this<Wake> {
public:
    explicit Wake(boost::asio::any_io_executor executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {
        if (auto const* home = executor.target<boost::asio::io_context::executor_type>()) {
            home_ = *home;
        }
    }

    static std::shared_ptr<Wake> make(boost::asio::any_io_executor executor) {
        return std::make_shared<Wake>(std::move(executor));
    }

    /// Never runs the wake-up inline. Fired on the thread of the waiter's one-thread context,
    /// it ends the wait at once (its completion queued there); from anywhere else, the wake-up
    /// is deferred to the waiter's executor.
    void fire() {
        if (!fired_.exchange(true, std::memory_order_acq_rel)) {
            if (home_ && home_->running_in_this_thread()) {
                timer_.cancel();
                return;
            }
            boost::asio::defer(timer_.get_executor(),
                               [self = shared_from_this()] { self->timer_.cancel(); });
        }
    }

    /// Completes once the wake was fired since the previous wait, or when the awaiting
    /// operation is cancelled.
    boost::asio::awaitable<void> wait();

    /// `wait` that also completes once the steady clock reaches `at`. The deadline stays set
    /// between waits: reaching it with nobody waiting fires the wake (a spurious wake-up for a
    /// later wait).
    boost::asio::awaitable<void> wait_until(boost::asio::steady_timer::time_point at);

private:
    // Setting a timer that becomes the earliest reprograms the reactor's timer descriptor (a
    // system call): a loop that waits once per message with the same deadline sets it once.
    // A deadline moved later keeps the timer set for the earlier one, which sets itself once
    // for the later when it comes: a deadline pushed on at every wait costs no timer each.
    void arm(boost::asio::steady_timer::time_point at) {
        wanted_at_ = at;
        if (armed_ && at >= armed_at_) {
            return;
        }
        set(at);
    }

    void set(boost::asio::steady_timer::time_point at) {
        armed_ = true;
        armed_at_ = at;
        // Made at the first deadline: most wakes never have one.
        if (!deadline_) {
            deadline_.emplace(timer_.get_executor(), boost::asio::steady_timer::time_point::max());
        }
        deadline_->expires_at(at);  // ends a wait on the old deadline, as operation_aborted
        deadline_->async_wait(
            [weak = weak_from_this(), generation = ++generation_](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self || generation != self->generation_) {
                    return;
                }
                if (ec) {
                    self->armed_ = false;
                    return;
                }
                if (self->wanted_at_ > self->armed_at_ &&
                    self->wanted_at_ > boost::asio::steady_timer::clock_type::now()) {
                    self->set(self->wanted_at_);
                    return;
                }
                self->armed_ = false;
                self->fire();
            });
    }

    boost::asio::steady_timer timer_;
    std::optional<boost::asio::steady_timer> deadline_{};
    boost::asio::steady_timer::time_point armed_at_{};   // the timer's own instant
    boost::asio::steady_timer::time_point wanted_at_{};  // the deadline, at or after it
    std::uint64_t generation_ = 0;
    bool armed_ = false;
    std::optional<boost::asio::io_context::executor_type> home_{};
    std::atomic<bool> fired_{false};
};

using WakePtr = std::shared_ptr<Wake>;

/// The wakes subscribed to one source of events.
class WakeList {
    struct Core {
        std::mutex mutex;
        std::vector<std::weak_ptr<Wake>> wakes;
    };

public:
    /// Removes its wake from the list when it goes.
    class Subscription {
    public:
        Subscription() = default;

        Subscription(std::weak_ptr<Core> core, WakePtr const& wake) : core_(core), wake_(wake) {}

        Subscription(Subscription&& o) noexcept = default;

        Subscription& operator=(Subscription&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
                wake_ = std::move(o.wake_);
            }
            return *this;
        }

        ~Subscription() { release(); }

    private:
        void release() {
            if (auto core = core_.lock()) {
                std::lock_guard lock(core->mutex);
                std::erase_if(core->wakes, [&](auto const& w) {
                    return w.expired() || (!wake_.owner_before(w) && !w.owner_before(wake_));
                });
            }
            core_.reset();
        }

        std::weak_ptr<Core> core_{};
        std::weak_ptr<Wake> wake_{};
    };

    [[nodiscard]] Subscription subscribe(WakePtr const& wake) {
        std::lock_guard lock(core_->mutex);
        core_->wakes.push_back(wake);
        return Subscription(core_, wake);
    }

    void fire_all() {
        // The wakes are fired after the lock is let go; the few a list usually holds are
        // gathered without an allocation.
        constexpr std::size_t inline_most = 4;
        std::array<WakePtr, inline_most> few;
        std::size_t n = 0;
        std::vector<WakePtr> more;
        {
            std::lock_guard lock(core_->mutex);
            for (auto const& w : core_->wakes) {
                if (auto p = w.lock()) {
                    if (n < inline_most) {
                        few[n++] = std::move(p);
                    } else {
                        more.push_back(std::move(p));
                    }
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            few[i]->fire();
        }
        for (auto& w : more) {
            w->fire();
        }
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_link

/*
 * Keeps time by hand for tests: `advance` moves the instant and then fires the wakes whose time
 * has come, while the sleeping coroutines wait on those wakes. One mutex guards the instant and
 * the list of sleepers. The list holds weak pointers, so a sleeper that ends early need not take
 * itself out. A test can ask `waiting` whether a sleeper has registered before it moves the time.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "link/wake.hpp"
#include "machine/gate/timer.hpp"

namespace norvo_machine::gate::testing {

/// A clock that moves only when told; its sleepers wake when it passes their instant.
class ManualTimer final : public Timer {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point at) const override {
        auto wake = norvo_link::Wake::make(co_await boost::asio::this_coro::executor);
        {
            std::lock_guard lock(mutex_);
            sleepers_.push_back({at, wake});
        }
        for (;;) {
            // Checked after registering, so an `advance` from another thread between the two steps
            // is seen here.
            if (now() >= at) {
                co_return;
            }
            co_await wake->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                co_return;
            }
        }
    }

    // The sleeper is the wake itself: one task, as on the steady clock.
    boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake,
                                               time_point at) const override {
        {
            std::lock_guard lock(mutex_);
            // Reads `now_` directly, since `now()` would lock the same mutex again. Check and
            // registration share one lock, so no `advance` can fall between them.
            if (now_ >= at) {
                co_return;
            }
            sleepers_.push_back({at, wake.weak_from_this()});
        }
        co_await wake.wait();
    }

    void advance(std::chrono::steady_clock::duration d) {
        std::vector<norvo_link::WakePtr> due;
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            std::erase_if(sleepers_, [&](auto const& s) {
                if (s.at <= now_) {
                    if (auto w = s.wake.lock()) {
                        due.push_back(std::move(w));
                    }
                    return true;
                }
                return s.wake.expired();
            });
        }
        // Fired after the lock is released, so that whatever a wake sets off may call `now()`;
        // `due` keeps the wakes alive until then.
        for (auto& w : due) {
            w->fire();
        }
    }

    /// How many sleepers wait now.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            sleepers_.begin(), sleepers_.end(), [](auto const& s) { return !s.wake.expired(); }));
    }

private:
    struct Sleeper {
        time_point at;
        std::weak_ptr<norvo_link::Wake> wake;
    };

    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours{1000}};
    mutable std::vector<Sleeper> sleepers_;
};

}  // namespace norvo_machine::gate::testing

/*
 * Lets a test drive code that waits on a LoopClock: `wait` parks the caller's own wake, and
 * `advance` moves the time and fires what is parked.
 */
#pragma once

#include <vector>

#include "machine/selfupdate/clock.hpp"

namespace norvo_machine::selfupdate::fixture {

/// A monotonic clock that moves only when the test says; each move wakes every waiter.
class FakeClock final : public LoopClock {
public:
    TimePoint now() const override { return now_; }

    boost::asio::awaitable<void> wait(TimePoint at, norvo_link::WakePtr wake) override {
        if (now_ >= at) {
            co_return;
        }
        waiters_.push_back(wake);
        // The same wake may fire for another reason before `at`, so a caller has to compare the
        // time again after this returns.
        co_await wake->wait();
    }

    void advance(std::chrono::seconds by) {
        now_ += by;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto const& w : waiters) {
            if (auto p = w.lock()) {
                p->fire();
            }
        }
    }

private:
    TimePoint now_{std::chrono::hours(1000)};
    std::vector<std::weak_ptr<norvo_link::Wake>> waiters_;
};

}  // namespace norvo_machine::selfupdate::fixture

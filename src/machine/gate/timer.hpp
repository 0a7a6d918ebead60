#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "link/clock.hpp"
#include "link/wake.hpp"

namespace norvo_machine::gate {

/// The link's monotonic clock, with a way to wait on it, so that tests can move time.
class Timer : public norvo_link::Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    /// Completes once `at` has come on this clock, or when the awaiting operation is cancelled.
    virtual boost::asio::awaitable<void> sleep_until(time_point at) const = 0;

    boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) const {
        return sleep_until(norvo_link::saturating_add(now(), d));
    }

    /// Completes once `wake` is fired (see `Wake::wait`) or `at` has come on this clock,
    /// whichever is first, or when the awaiting operation is cancelled. The wake must be on
    /// the awaiting task's executor.
    virtual boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake, time_point at) const;
};

/// The process's steady clock and its timers.
class SteadyTimer final : public Timer {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep_until(time_point at) const override;

    boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake,
                                               time_point at) const override;
};

/// One shared SteadyTimer.
Timer const& steady_timer();

}  // namespace norvo_machine::gate

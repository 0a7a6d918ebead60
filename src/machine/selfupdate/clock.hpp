#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "link/wake.hpp"

namespace norvo_machine::selfupdate {

/// The monotonic clock and its waits, injected so that tests steer time.
class LoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~LoopClock() = default;
    virtual TimePoint now() const = 0;
    /// Completes once `at` has passed or `wake` fired, whichever comes first.
    virtual boost::asio::awaitable<void> wait(TimePoint at, norvo_link::WakePtr wake) = 0;
};

/// The system's monotonic clock.
class SteadyLoopClock final : public LoopClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> wait(TimePoint at, norvo_link::WakePtr wake) override;
};

}  // namespace norvo_machine::selfupdate

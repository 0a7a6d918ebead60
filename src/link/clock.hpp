#pragma once

#include <chrono>

namespace norvo_link {

/// The monotonic clock, injected so that tests can steer the reset deadlines.
class Clock {
public:
    virtual ~Clock() = default;

    virtual std::chrono::steady_clock::time_point now() const = 0;
};

/// The real monotonic clock.
class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

/// `at` plus `d`, or `at` itself when the sum would pass the clock's range.
inline std::chrono::steady_clock::time_point saturating_add(
    std::chrono::steady_clock::time_point at, std::chrono::steady_clock::duration d) {
    if (at > std::chrono::steady_clock::time_point::max() - d) {
        return at;
    }
    return at + d;
}

}  // namespace norvo_link

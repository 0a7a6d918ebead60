#pragma once

#include <chrono>
#include <cstdint>

namespace norvo_computer {

/// The time seam of the computer-use client: the monotonic clock for leases, waits and settling,
/// the wall clock for action ids, audit lines and day files, and sleeping between polls.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wall() const = 0;
    virtual void sleep(std::chrono::steady_clock::duration d) const = 0;
};

/// The process's clocks. Shared and stateless.
Clock const& system_clock();

/// Milliseconds since the Unix epoch: 0 before it, saturating at the largest unsigned value.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t);

}  // namespace norvo_computer

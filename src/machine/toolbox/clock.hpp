#pragma once

#include <chrono>

namespace norvo_machine::tools {

/// The monotonic clock that call durations and the search's time bound are measured on.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

/// The process's steady clock. Shared and stateless.
Clock const& steady_clock();

}  // namespace norvo_machine::tools

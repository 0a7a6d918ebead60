#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tools/tool_error.hpp"

namespace norvo_machine::permissions {

/// What the computer-use backend reports of the session it drives.
struct Probe {
    struct Permissions {
        std::string screen_capture;  // "granted", "denied", "unknown" or "not_needed"
        std::string accessibility;
    };

    Permissions permissions{};
    std::optional<bool> locked{};  // whether the graphical session is locked, when it said
};

/// The part of the computer-use backend that the permission hub asks.
class ComputerBackend {
public:
    virtual ~ComputerBackend() = default;
    virtual std::expected<Probe, norvo_tools::ToolError> probe() = 0;
};

using ComputerBackendPtr = std::shared_ptr<ComputerBackend>;

/// Unix time in whole seconds; tests pass a clock of their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t unix_seconds() const = 0;
};

/// The system's clock (0 before 1970).
Clock const& system_clock();

}  // namespace norvo_machine::permissions

#pragma once

#include "lifecycle/tool_runner.hpp"
#include "machine/config/platform_profile.hpp"

namespace norvo_machine::service_lifecycle {

/// What the service operations take from the machine they run on: the outside programs and
/// their clock, and the platform's profile. Tests pass fakes of the first and a chosen profile.
struct ServiceContext {
    norvo_lifecycle::Tools tools{};
    config::PlatformProfile profile{};

    /// The search path, ps, codesign and clock of this system and its current profile.
    static ServiceContext current();
};

}  // namespace norvo_machine::service_lifecycle

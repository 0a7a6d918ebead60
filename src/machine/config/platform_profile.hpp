#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lifecycle/service_kinds.hpp"
#include "platform/window_session.hpp"

/// What the running platform offers for starting the service and the desktop app. These are
/// the service lifecycle's words; machine.json and the startup decisions use them.
namespace norvo_machine::config {

using norvo_lifecycle::platform::CapabilityState;
using norvo_lifecycle::platform::ServiceManagerKind;
using norvo_lifecycle::platform::ServiceScope;

std::string_view to_string(CapabilityState v);
std::string_view to_string(ServiceScope v);
std::string_view to_string(ServiceManagerKind v);

/// The facts about the platform that the startup decisions need.
struct PlatformProfile {
    std::string os;            // "linux", "macos"
    std::string architecture;  // "x86_64", "aarch64", ...
    CapabilityState gui_supported = CapabilityState::unknown;
    CapabilityState interactive_session = CapabilityState::unknown;
    ServiceManagerKind service_manager = ServiceManagerKind::unknown;

    /// This computer: on Linux "linux", the uname architecture, the GUI available, systemd, and
    /// the interactive session read from logind.
    static PlatformProfile current();

    /// The same with the session given, for callers that observed it already.
    static PlatformProfile current(norvo_platform::WindowSession session);

    /// The object with the five keys, as the status answer shows it.
    boost::json::value to_value() const;

    bool operator==(PlatformProfile const&) const = default;
};

/// The interactive-session capability of a window session: available only on the console and
/// unlocked, unavailable without any graphical session, unknown otherwise.
CapabilityState interactive_session_of(norvo_platform::WindowSession session);

}  // namespace norvo_machine::config

/*
 * Gives the platform's capabilities their words and builds the status object from them. The window
 * session is reduced to a three-way capability first, so the startup decisions need not know the
 * session kinds.
 */
#include "machine/config/platform_profile.hpp"

#include <boost/json/object.hpp>

namespace norvo_machine::config {

std::string_view to_string(CapabilityState v) {
    switch (v) {
        case CapabilityState::available:
            return "available";
        case CapabilityState::unavailable:
            return "unavailable";
        case CapabilityState::unknown:
            break;
    }
    return "unknown";
}

// Any value other than user reads as "system"; there is no unknown word here.
std::string_view to_string(ServiceScope v) { return v == ServiceScope::user ? "user" : "system"; }

std::string_view to_string(ServiceManagerKind v) {
    switch (v) {
        case ServiceManagerKind::launchd:
            return "launchd";
        case ServiceManagerKind::systemd:
            return "systemd";
        case ServiceManagerKind::windows:
            return "windows";
        case ServiceManagerKind::unknown:
            break;
    }
    return "unknown";
}

CapabilityState interactive_session_of(norvo_platform::WindowSession session) {
    using norvo_platform::WindowSession;
    switch (session) {
        case WindowSession::active:
            return CapabilityState::available;
        case WindowSession::absent:
            return CapabilityState::unavailable;
        // A graphical session exists or may exist in these cases, but it is not known to be
        // usable, so they must not be reported as unavailable.
        case WindowSession::locked:
        case WindowSession::background:
        case WindowSession::undetermined:
            break;
    }
    return CapabilityState::unknown;
}

// Enumerations go out as their words, so renaming a word above changes this object too.
boost::json::value PlatformProfile::to_value() const {
    boost::json::object o;
    o["os"] = os;
    o["architecture"] = architecture;
    o["gui_supported"] = to_string(gui_supported);
    o["interactive_session"] = to_string(interactive_session);
    o["service_manager"] = to_string(service_manager);
    return o;
}

}  // namespace norvo_machine::config

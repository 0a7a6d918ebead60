/*
 * Builds the Linux profile from the uname call and a window session, which is either observed here
 * or passed in.
 */
#include "machine/config/platform_profile.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::config {

PlatformProfile PlatformProfile::current() {
    return current(norvo_platform::current_window_session());
}

PlatformProfile PlatformProfile::current(norvo_platform::WindowSession session) {
    auto name = norvo_platform::sys::uname();
    // A failed uname does not fail the profile: the architecture becomes "unknown" and the other
    // facts stand.
    return PlatformProfile{
        .os = "linux",
        .architecture = name ? name->machine : std::string("unknown"),
        .gui_supported = CapabilityState::available,
        .interactive_session = interactive_session_of(session),
        .service_manager = ServiceManagerKind::systemd,
    };
}

}  // namespace norvo_machine::config

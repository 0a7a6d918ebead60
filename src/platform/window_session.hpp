#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace norvo_platform {

class SessionSource;

/// The state of the effective user's graphical session. The values are the session codes that
/// other components pass on, so their order is fixed.
enum class WindowSession : std::uint8_t {
    active = 0,        // on the console, screen not locked
    locked = 1,        // on the console, screen locked
    background = 2,    // logged in, but not the session on the console
    absent = 3,        // the program runs in no graphical login session
    undetermined = 4,  // running as root, another user's session, or unreadable
};

/// Reads the graphical session of this process's effective user from the system. Never fails:
/// what cannot be read is `undetermined`. Asks nothing when running as root.
WindowSession current_window_session();

/// What current_window_session returns when it can be told without asking logind, which may
/// wait: running as root, or where logind does not run. Nothing when logind would be asked.
std::optional<WindowSession> window_session_without_asking();

/// The same, from `source`, for the effective user `euid`.
WindowSession current_window_session(SessionSource& source, uid_t euid);

}  // namespace norvo_platform

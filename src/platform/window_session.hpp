#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace norvo_platform {

class SessionSource;
class SessionWatch;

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
/// wait: running as root, where logind does not run, or its last reading while none of logind's
/// notices (its signals on the system bus, its state folders) has come since. Nothing when
/// logind would be asked.
std::optional<WindowSession> window_session_without_asking();

/// The same, from `source`, for the effective user `euid`.
WindowSession current_window_session(SessionSource& source, uid_t euid);

/// The last window session read, kept for as long as a watch says nothing it depends on has
/// changed, so that it can be told without asking logind again. A read that saw a notice while
/// it ran is returned but not kept; a notice after it drops what was kept.
class WindowSessionCache {
public:
    /// Reads the session of `euid` from `source` (blocking, as current_window_session) and keeps
    /// the answer when `watch` (null: none) saw no change while it was read.
    WindowSession read(SessionSource& source, SessionWatch* watch, uid_t euid);

    /// The answer kept for `euid` while `watch` has seen nothing since; never waits.
    std::optional<WindowSession> at_once(SessionWatch* watch, uid_t euid);

private:
    struct Kept {
        WindowSession value;
        uid_t euid;
        std::uint64_t stamp;
    };

    std::mutex mutex_;
    std::optional<Kept> kept_;  // under mutex_
};

}  // namespace norvo_platform

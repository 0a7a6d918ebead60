#include "platform/logind_session_source.hpp"
#include "platform/sys.hpp"
#include "platform/window_session.hpp"

namespace norvo_platform {

WindowSession current_window_session() {
    uid_t const euid = sys::geteuid();
    if (euid == 0) {
        return WindowSession::undetermined;  // without asking logind at all
    }
    LogindSessionSource source{live_login_api()};
    return current_window_session(source, euid);
}

std::optional<WindowSession> window_session_without_asking() {
    // The two answers current_window_session gives before its first question to logind.
    if (sys::geteuid() == 0 || !live_login_api().running()) {
        return WindowSession::undetermined;
    }
    return std::nullopt;
}

}  // namespace norvo_platform

#include "platform/logind_session_source.hpp"
#include "platform/sys.hpp"
#include "platform/window_session.hpp"

namespace norvo_platform {

namespace {

// The last reading, kept while logind's notices say nothing changed.
WindowSessionCache& live_cache() {
    static auto* const cache = new WindowSessionCache;  // pool threads ask until the end
    return *cache;
}

}  // namespace

WindowSession current_window_session() {
    uid_t const euid = sys::geteuid();
    if (euid == 0) {
        return WindowSession::undetermined;  // without asking logind at all
    }
    auto& api = live_login_api();
    LogindSessionSource source{api};
    return live_cache().read(source, api.watch(), euid);
}

std::optional<WindowSession> window_session_without_asking() {
    // The two answers current_window_session gives before its first question to logind, and
    // the last one it read while logind has announced no change since.
    uid_t const euid = sys::geteuid();
    if (euid == 0 || !live_login_api().running()) {
        return WindowSession::undetermined;
    }
    return live_cache().at_once(live_login_api().watch(), euid);
}

}  // namespace norvo_platform

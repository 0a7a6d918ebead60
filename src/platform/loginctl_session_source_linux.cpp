#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/detail/property_lines.hpp"
#include "platform/loginctl_session_source.hpp"
#include "platform/sys_capture.hpp"
#include "platform/sys_host.hpp"

namespace norvo_platform {

LoginctlSessionSource::LoginctlSessionSource(LoginctlOptions options)
    : options_(std::move(options)) {}

LoginctlOptions LoginctlSessionSource::live_options() {
    LoginctlOptions options;
    options.program = "/usr/bin/loginctl";
    for (char const* candidate : {"/usr/bin/loginctl", "/bin/loginctl"}) {
        if (::access(candidate, X_OK) == 0) {
            options.program = candidate;
            break;
        }
    }
    options.session_id = sys::getenv("XDG_SESSION_ID");
    return options;
}

SessionLookup LoginctlSessionSource::lookup(uid_t euid) {
    sys::CaptureOptions const capture_options{.timeout = options_.timeout};
    auto run = [&](std::vector<std::string> args) -> std::optional<std::string> {
        auto captured = sys::capture(options_.program, args, capture_options);
        if (!captured || !captured->succeeded()) {
            return std::nullopt;
        }
        return std::move(captured->output);
    };

    std::string session = options_.session_id.value_or("");
    if (session.empty()) {
        auto user = run({"--no-pager", "show-user", "-p", "Display", "--", std::to_string(euid)});
        if (!user) {
            return SessionLookup::unreadable();
        }
        session = std::string(detail::property_value(*user, "Display").value_or(""));
        if (session.empty()) {
            return SessionLookup::none();
        }
    }

    auto properties =
        run({"--no-pager", "show-session", "-p", "User", "-p", "Type", "-p", "State", "-p",
             "Remote", "-p", "Active", "-p", "Seat", "-p", "LockedHint", "--", session});
    if (!properties) {
        return SessionLookup::unreadable();
    }
    return SessionLookup::found(std::move(*properties));
}

}  // namespace norvo_platform

#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/session_source.hpp"

namespace norvo_platform {

struct LoginctlOptions {
    std::filesystem::path program{};          // loginctl, by absolute path
    std::optional<std::string> session_id{};  // the caller's session (XDG_SESSION_ID), if known
    std::chrono::milliseconds timeout{5000};  // for each run of loginctl
};

/// Asks logind through `loginctl` about the caller's session: the one named by the session id
/// when there is one, otherwise the user's display session (`show-user <uid> -p Display`, which
/// covers a service started by the user's service manager outside any session).
/// A missing or failing loginctl, or one that outlives the timeout, is `unreadable`; a user
/// without a display session is `none`.
class LoginctlSessionSource final : public SessionSource {
public:
    explicit LoginctlSessionSource(LoginctlOptions options);

    /// loginctl from /usr/bin or /bin, and the session id from XDG_SESSION_ID.
    static LoginctlOptions live_options();

    SessionLookup lookup(uid_t euid) override;

private:
    LoginctlOptions options_;
};

}  // namespace norvo_platform

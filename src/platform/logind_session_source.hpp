#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

#include "platform/session_source.hpp"

namespace norvo_platform {

/// The questions a session read asks logind, in sd-login's manner: each returns 0 or more on
/// success and a negative errno on failure (-ENODATA: the thing asked for is not there).
class LoginApi {
public:
    virtual ~LoginApi() = default;

    /// Whether logind runs on this system at all.
    virtual bool running() = 0;
    /// The session this process runs in (sd_pid_get_session).
    virtual int own_session(std::string& session) = 0;
    /// The user's display session (sd_uid_get_display), for a process outside any session.
    virtual int display_session(uid_t uid, std::string& session) = 0;
    virtual int session_uid(std::string const& session, uid_t& uid) = 0;
    virtual int session_type(std::string const& session, std::string& type) = 0;
    virtual int session_class(std::string const& session, std::string& session_class) = 0;
    virtual int session_state(std::string const& session, std::string& state) = 0;
    virtual int session_seat(std::string const& session, std::string& seat) = 0;
    /// 1 or 0, like the other flags.
    virtual int session_remote(std::string const& session) = 0;
    virtual int session_active(std::string const& session) = 0;
    /// logind's LockedHint, which sd-login does not carry: asked over the system bus.
    virtual int session_locked(std::string const& session) = 0;
};

/// sd-login and, for the lock hint, one property read on the system bus that gives up after
/// `bus_timeout`. Nothing runs a program.
LoginApi& live_login_api(std::chrono::milliseconds bus_timeout = std::chrono::milliseconds{1000});

/// Describes the caller's login session from logind: the session this process runs in, or else
/// the user's display session (which covers a service started by the user's service manager
/// outside any session). The properties are those classify_logind_session reads, with Class
/// beside them. No logind, or a session that cannot be read, is `unreadable`; a user without a
/// display session is `none`. A lock hint that cannot be read is left out.
class LogindSessionSource final : public SessionSource {
public:
    explicit LogindSessionSource(LoginApi& api) : api_(&api) {}

    SessionLookup lookup(uid_t euid) override;

private:
    LoginApi* api_;
};

}  // namespace norvo_platform

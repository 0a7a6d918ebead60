#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/session_source.hpp"
#include "platform/session_watch.hpp"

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

    /// The notices of change for the answers above, where this source has them; null: none,
    /// so that no reading is kept.
    virtual SessionWatch* watch() { return nullptr; }
};

/// sd-login and, for the lock hint, one property read on the system bus that gives up after
/// `bus_timeout`. Nothing runs a program. One connection to the bus is kept (opened when first
/// needed, opened again after it fails) and carries the watch's subscriptions; a read while
/// another holds it takes a connection of its own, so that a slow logind holds up no one else
/// (such a read goes unwatched, so it is not kept).
LoginApi& live_login_api(std::chrono::milliseconds bus_timeout = std::chrono::milliseconds{1000});

/// A live source of its own, for tests that stand a bus in for the system's (sd-bus takes its
/// address from DBUS_SYSTEM_BUS_ADDRESS).
std::unique_ptr<LoginApi> make_live_login_api(std::chrono::milliseconds bus_timeout);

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

#include "platform/logind_session_source.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace norvo_platform {

namespace {

std::string_view yes_no(int flag) { return flag > 0 ? "yes" : "no"; }

}  // namespace

SessionLookup LogindSessionSource::lookup(uid_t euid) {
    if (!api_->running()) {
        return SessionLookup::unreadable();
    }
    std::string session;
    if (api_->own_session(session) < 0 || session.empty()) {
        session.clear();
        int const r = api_->display_session(euid, session);
        // No record of the user (never logged in) or no display: not in a session.
        if (r == -ENODATA || r == -ENOENT || r == -ENXIO || (r >= 0 && session.empty())) {
            return SessionLookup::none();
        }
        if (r < 0) {
            return SessionLookup::unreadable();
        }
    }

    uid_t uid = 0;
    std::string type;
    std::string session_class;
    std::string state;
    if (api_->session_uid(session, uid) < 0 || api_->session_type(session, type) < 0 ||
        api_->session_class(session, session_class) < 0 ||
        api_->session_state(session, state) < 0) {
        return SessionLookup::unreadable();
    }
    std::string seat;
    if (int const r = api_->session_seat(session, seat); r < 0) {
        if (r != -ENODATA) {
            return SessionLookup::unreadable();
        }
        seat.clear();  // a session without a seat
    }
    int const remote = api_->session_remote(session);
    int const active = api_->session_active(session);
    if (remote < 0 || active < 0) {
        return SessionLookup::unreadable();
    }
    auto properties =
        fmt::format("User={}\nType={}\nClass={}\nState={}\nRemote={}\nActive={}\nSeat={}\n", uid,
                    type, session_class, state, yes_no(remote), yes_no(active), seat);
    if (int const locked = api_->session_locked(session); locked >= 0) {
        properties += fmt::format("LockedHint={}\n", yes_no(locked));
    }
    return SessionLookup::found(std::move(properties));
}

}  // namespace norvo_platform

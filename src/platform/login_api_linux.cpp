#include <cstdlib>
#include <memory>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "platform/logind_session_source.hpp"

namespace norvo_platform {

namespace {

// Takes a string that sd-login allocated. Callers run the query first: as an argument beside
// `value` it may run after `value` was read, in no fixed order.
int take(int r, char* value, std::string& out) {
    std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
    if (r >= 0 && value != nullptr) {
        out = value;
    }
    return r;
}

class LiveLoginApi final : public LoginApi {
public:
    explicit LiveLoginApi(std::chrono::milliseconds bus_timeout) : bus_timeout_(bus_timeout) {}

    // logind keeps a folder per seat under /run/systemd/seats while it runs.
    bool running() override { return ::access("/run/systemd/seats/", F_OK) == 0; }

    int own_session(std::string& session) override {
        char* s = nullptr;
        int const r = sd_pid_get_session(0, &s);
        return take(r, s, session);
    }

    int display_session(uid_t uid, std::string& session) override {
        char* s = nullptr;
        int const r = sd_uid_get_display(uid, &s);
        return take(r, s, session);
    }

    int session_uid(std::string const& session, uid_t& uid) override {
        return sd_session_get_uid(session.c_str(), &uid);
    }

    int session_type(std::string const& session, std::string& type) override {
        char* s = nullptr;
        int const r = sd_session_get_type(session.c_str(), &s);
        return take(r, s, type);
    }

    int session_class(std::string const& session, std::string& session_class) override {
        char* s = nullptr;
        int const r = sd_session_get_class(session.c_str(), &s);
        return take(r, s, session_class);
    }

    int session_state(std::string const& session, std::string& state) override {
        char* s = nullptr;
        int const r = sd_session_get_state(session.c_str(), &s);
        return take(r, s, state);
    }

    int session_seat(std::string const& session, std::string& seat) override {
        char* s = nullptr;
        int const r = sd_session_get_seat(session.c_str(), &s);
        return take(r, s, seat);
    }

    int session_remote(std::string const& session) override {
        return sd_session_is_remote(session.c_str());
    }

    int session_active(std::string const& session) override {
        return sd_session_is_active(session.c_str());
    }

    int session_locked(std::string const& session) override {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(
            bus, &sd_bus_flush_close_unref);
        sd_bus_set_method_call_timeout(bus,
                                       static_cast<std::uint64_t>(bus_timeout_.count()) * 1000u);
        char* path = nullptr;
        r = sd_bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<char, decltype(&std::free)> owned_path(path, &std::free);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int locked = 0;
        r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                        "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                        &locked);
        sd_bus_error_free(&error);
        return r < 0 ? r : (locked ? 1 : 0);
    }

private:
    std::chrono::milliseconds bus_timeout_;
};

}  // namespace

LoginApi& live_login_api(std::chrono::milliseconds bus_timeout) {
    static LiveLoginApi api{bus_timeout};
    return api;
}

}  // namespace norvo_platform

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "platform/logind_session_source.hpp"

namespace norvo_platform {

namespace {

// libsystemd and the six libraries it needs are opened on the first question about a session,
// not when the program starts: most runs never ask one.
struct Systemd {
    decltype(&::sd_pid_get_session) pid_get_session = nullptr;
    decltype(&::sd_uid_get_display) uid_get_display = nullptr;
    decltype(&::sd_session_get_uid) session_get_uid = nullptr;
    decltype(&::sd_session_get_type) session_get_type = nullptr;
    decltype(&::sd_session_get_class) session_get_class = nullptr;
    decltype(&::sd_session_get_state) session_get_state = nullptr;
    decltype(&::sd_session_get_seat) session_get_seat = nullptr;
    decltype(&::sd_session_is_remote) session_is_remote = nullptr;
    decltype(&::sd_session_is_active) session_is_active = nullptr;
    decltype(&::sd_bus_open_system) bus_open_system = nullptr;
    decltype(&::sd_bus_flush_close_unref) bus_flush_close_unref = nullptr;
    decltype(&::sd_bus_set_method_call_timeout) bus_set_method_call_timeout = nullptr;
    decltype(&::sd_bus_path_encode) bus_path_encode = nullptr;
    decltype(&::sd_bus_get_property_trivial) bus_get_property_trivial = nullptr;
    decltype(&::sd_bus_error_free) bus_error_free = nullptr;

    // Every function, or none when the library or one of them is missing.
    static Systemd const* get() {
        static Systemd const* const loaded = load();
        return loaded;
    }

private:
    template <class F>
    static bool find(void* library, char const* name, F& out) {
        out = reinterpret_cast<F>(::dlsym(library, name));
        return out != nullptr;
    }

    static Systemd const* load() {
        // Never closed: the functions are used until the process ends.
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        static Systemd s;
        bool const all =
            find(library, "sd_pid_get_session", s.pid_get_session) &&
            find(library, "sd_uid_get_display", s.uid_get_display) &&
            find(library, "sd_session_get_uid", s.session_get_uid) &&
            find(library, "sd_session_get_type", s.session_get_type) &&
            find(library, "sd_session_get_class", s.session_get_class) &&
            find(library, "sd_session_get_state", s.session_get_state) &&
            find(library, "sd_session_get_seat", s.session_get_seat) &&
            find(library, "sd_session_is_remote", s.session_is_remote) &&
            find(library, "sd_session_is_active", s.session_is_active) &&
            find(library, "sd_bus_open_system", s.bus_open_system) &&
            find(library, "sd_bus_flush_close_unref", s.bus_flush_close_unref) &&
            find(library, "sd_bus_set_method_call_timeout", s.bus_set_method_call_timeout) &&
            find(library, "sd_bus_path_encode", s.bus_path_encode) &&
            find(library, "sd_bus_get_property_trivial", s.bus_get_property_trivial) &&
            find(library, "sd_bus_error_free", s.bus_error_free);
        return all ? &s : nullptr;
    }
};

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
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->pid_get_session(0, &s);
        return take(r, s, session);
    }

    int display_session(uid_t uid, std::string& session) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->uid_get_display(uid, &s);
        return take(r, s, session);
    }

    int session_uid(std::string const& session, uid_t& uid) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        return sd->session_get_uid(session.c_str(), &uid);
    }

    int session_type(std::string const& session, std::string& type) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->session_get_type(session.c_str(), &s);
        return take(r, s, type);
    }

    int session_class(std::string const& session, std::string& session_class) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->session_get_class(session.c_str(), &s);
        return take(r, s, session_class);
    }

    int session_state(std::string const& session, std::string& state) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->session_get_state(session.c_str(), &s);
        return take(r, s, state);
    }

    int session_seat(std::string const& session, std::string& seat) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        char* s = nullptr;
        int const r = sd->session_get_seat(session.c_str(), &s);
        return take(r, s, seat);
    }

    int session_remote(std::string const& session) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        return sd->session_is_remote(session.c_str());
    }

    int session_active(std::string const& session) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        return sd->session_is_active(session.c_str());
    }

    int session_locked(std::string const& session) override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return -ENOSYS;
        }
        sd_bus* bus = nullptr;
        int r = sd->bus_open_system(&bus);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<sd_bus, decltype(sd->bus_flush_close_unref)> owned(
            bus, sd->bus_flush_close_unref);
        sd->bus_set_method_call_timeout(bus,
                                        static_cast<std::uint64_t>(bus_timeout_.count()) * 1000u);
        char* path = nullptr;
        r = sd->bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<char, decltype(&std::free)> owned_path(path, &std::free);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int locked = 0;
        r = sd->bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                         "org.freedesktop.login1.Session", "LockedHint", &error,
                                         'b', &locked);
        sd->bus_error_free(&error);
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

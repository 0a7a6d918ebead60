#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <poll.h>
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
    decltype(&::sd_bus_add_match) bus_add_match = nullptr;
    decltype(&::sd_bus_process) bus_process = nullptr;
    decltype(&::sd_bus_get_fd) bus_get_fd = nullptr;
    decltype(&::sd_bus_is_open) bus_is_open = nullptr;
    decltype(&::sd_login_monitor_new) login_monitor_new = nullptr;
    decltype(&::sd_login_monitor_get_fd) login_monitor_get_fd = nullptr;
    decltype(&::sd_login_monitor_flush) login_monitor_flush = nullptr;
    decltype(&::sd_login_monitor_unref) login_monitor_unref = nullptr;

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
            find(library, "sd_bus_error_free", s.bus_error_free) &&
            find(library, "sd_bus_add_match", s.bus_add_match) &&
            find(library, "sd_bus_process", s.bus_process) &&
            find(library, "sd_bus_get_fd", s.bus_get_fd) &&
            find(library, "sd_bus_is_open", s.bus_is_open) &&
            find(library, "sd_login_monitor_new", s.login_monitor_new) &&
            find(library, "sd_login_monitor_get_fd", s.login_monitor_get_fd) &&
            find(library, "sd_login_monitor_flush", s.login_monitor_flush) &&
            find(library, "sd_login_monitor_unref", s.login_monitor_unref);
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

// The lock hint of `session`, asked on `bus`.
int read_locked_hint(Systemd const& sd, sd_bus* bus, std::string const& session) {
    char* path = nullptr;
    int r = sd.bus_path_encode("/org/freedesktop/login1/session", session.c_str(), &path);
    if (r < 0) {
        return r;
    }
    std::unique_ptr<char, decltype(&std::free)> owned_path(path, &std::free);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    r = sd.bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked);
    sd.bus_error_free(&error);
    return r < 0 ? r : (locked ? 1 : 0);
}

// logind's signals about its sessions (a property changed: Active, LockedHint and the rest),
// and logind leaving or coming back on the bus. Sessions and users that come and go show in the
// folders. Kept narrow, since the signals wait on the connection until a reader takes them in.
constexpr char const* notice_rules[] = {
    "type='signal',sender='org.freedesktop.login1',path_namespace='/org/freedesktop/login1/"
    "session'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
};

// The folders logind writes its sessions, users and seats to.
constexpr char const* monitor_categories[] = {"session", "uid", "seat"};
constexpr std::size_t monitors = std::size(monitor_categories);

class LiveLoginApi final : public LoginApi, public SessionWatch {
public:
    explicit LiveLoginApi(std::chrono::milliseconds bus_timeout) : bus_timeout_(bus_timeout) {}

    ~LiveLoginApi() override {
        std::lock_guard const lock(mutex_);
        close();
    }

    LiveLoginApi(LiveLoginApi const&) = delete;
    LiveLoginApi& operator=(LiveLoginApi const&) = delete;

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
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return read_alone(*sd, session);
        }
        // A read on the kept connection may take in a notice that nobody has looked at yet.
        epoch_.fetch_add(1);
        if (open(*sd) < 0) {
            // No connection with subscriptions: the read goes as before they were kept.
            return read_alone(*sd, session);
        }
        int const r = read_locked_hint(*sd, bus_, session);
        if (r >= 0 || sd->bus_is_open(bus_) > 0) {
            return r;
        }
        // The connection broke under the read (the bus restarted, say): a new one is what this
        // read would have had before the connection was kept.
        close();
        if (open(*sd) < 0) {
            return read_alone(*sd, session);
        }
        return read_locked_hint(*sd, bus_, session);
    }

    SessionWatch* watch() override { return this; }

    std::optional<std::uint64_t> begin() override {
        auto const* sd = Systemd::get();
        if (sd == nullptr) {
            return std::nullopt;
        }
        // A reader that holds the connection may wait on logind for up to the time-out: rather
        // than queue behind it, this read goes unwatched (and unkept).
        std::unique_lock const lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || open(*sd) < 0) {
            return std::nullopt;
        }
        take_in(*sd);
        if (bus_ == nullptr) {
            return std::nullopt;
        }
        return notices_;
    }

    std::optional<std::uint64_t> settle(std::uint64_t mark) override {
        auto const* sd = Systemd::get();
        std::unique_lock const lock(mutex_, std::try_to_lock);
        if (sd == nullptr || !lock.owns_lock() || bus_ == nullptr) {
            return std::nullopt;
        }
        take_in(*sd);
        if (bus_ == nullptr || notices_ != mark) {
            return std::nullopt;
        }
        return epoch_.load();
    }

    bool unchanged(std::uint64_t stamp) override {
        if (epoch_.load() != stamp) {
            return false;
        }
        // A descriptor closed meanwhile (and perhaps reused) moved the epoch on first, which the
        // second look below sees.
        std::array<pollfd, 1 + monitors> fds{};
        fds[0] = pollfd{.fd = bus_fd_.load(), .events = POLLIN, .revents = 0};
        for (std::size_t i = 0; i < monitors; ++i) {
            fds[1 + i] = pollfd{.fd = monitor_fds_[i].load(), .events = POLLIN, .revents = 0};
        }
        if (::poll(fds.data(), fds.size(), 0) != 0) {
            return false;  // something arrived, or the look failed
        }
        return epoch_.load() == stamp;
    }

private:
    // A connection of its own for one read, closed after it.
    int read_alone(Systemd const& sd, std::string const& session) {
        sd_bus* bus = nullptr;
        int const r = sd.bus_open_system(&bus);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<sd_bus, decltype(sd.bus_flush_close_unref)> owned(bus,
                                                                          sd.bus_flush_close_unref);
        sd.bus_set_method_call_timeout(bus, timeout_us());
        return read_locked_hint(sd, bus, session);
    }

    std::uint64_t timeout_us() const {
        return static_cast<std::uint64_t>(bus_timeout_.count()) * 1000u;
    }

    static int on_notice(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<LiveLoginApi*>(self)->notice();
        return 0;
    }

    void notice() {
        ++notices_;
        epoch_.fetch_add(1);
    }

    // The kept connection with its subscriptions and the folder monitors, made when missing.
    // Under mutex_.
    int open(Systemd const& sd) {
        if (bus_ != nullptr) {
            return 0;
        }
        sd_bus* bus = nullptr;
        int r = sd.bus_open_system(&bus);
        if (r < 0) {
            return r;
        }
        std::unique_ptr<sd_bus, decltype(sd.bus_flush_close_unref)> owned(bus,
                                                                          sd.bus_flush_close_unref);
        sd.bus_set_method_call_timeout(bus, timeout_us());
        // Subscribed before anything is read on it, so that no change after the subscription
        // goes unseen. The matches live as long as the connection.
        for (auto const* rule : notice_rules) {
            if (r = sd.bus_add_match(bus, nullptr, rule, &LiveLoginApi::on_notice, this); r < 0) {
                return r;
            }
        }
        std::array<sd_login_monitor*, monitors> made{};
        auto drop = [&] {
            for (auto* m : made) {
                if (m != nullptr) {
                    sd.login_monitor_unref(m);
                }
            }
        };
        for (std::size_t i = 0; i < monitors; ++i) {
            if (r = sd.login_monitor_new(monitor_categories[i], &made[i]); r < 0) {
                drop();
                return r;
            }
        }
        bus_ = owned.release();
        monitors_ = made;
        bus_fd_.store(sd.bus_get_fd(bus_));
        for (std::size_t i = 0; i < monitors; ++i) {
            monitor_fds_[i].store(sd.login_monitor_get_fd(monitors_[i]));
        }
        // What was kept from the time of another connection stands no longer.
        notice();
        return 0;
    }

    // Under mutex_.
    void close() {
        auto const* sd = Systemd::get();
        if (sd == nullptr || bus_ == nullptr) {
            return;
        }
        notice();
        bus_fd_.store(-1);
        for (auto& fd : monitor_fds_) {
            fd.store(-1);
        }
        sd->bus_flush_close_unref(bus_);
        bus_ = nullptr;
        for (auto*& m : monitors_) {
            sd->login_monitor_unref(m);
            m = nullptr;
        }
    }

    // Takes in every notice that has arrived: the folders' changes, then the bus's messages
    // (those a read took in while it waited for its answer, then the socket's). A failure
    // closes the connection, which counts as a change. Under mutex_.
    void take_in(Systemd const& sd) {
        for (std::size_t i = 0; i < monitors; ++i) {
            pollfd fd{.fd = sd.login_monitor_get_fd(monitors_[i]), .events = POLLIN, .revents = 0};
            if (::poll(&fd, 1, 0) != 0) {
                notice();
                if (sd.login_monitor_flush(monitors_[i]) < 0) {
                    close();
                    return;
                }
            }
        }
        for (;;) {
            int const r = sd.bus_process(bus_, nullptr);
            if (r < 0) {
                close();
                return;
            }
            if (r == 0) {
                break;
            }
        }
        if (sd.bus_is_open(bus_) <= 0) {
            close();
        }
    }

    std::chrono::milliseconds bus_timeout_;
    std::mutex mutex_;
    // The kept connection and monitors, and the count of notices taken in: under mutex_.
    sd_bus* bus_ = nullptr;
    std::array<sd_login_monitor*, monitors> monitors_{};
    std::uint64_t notices_ = 0;
    // Moves on with every notice and every use of the kept connection; read without the lock.
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<int> bus_fd_{-1};
    std::array<std::atomic<int>, monitors> monitor_fds_{-1, -1, -1};
};

}  // namespace

LoginApi& live_login_api(std::chrono::milliseconds bus_timeout) {
    // Never destroyed: pool threads may ask until the process ends.
    static auto* const api = new LiveLoginApi{bus_timeout};
    return *api;
}

std::unique_ptr<LoginApi> make_live_login_api(std::chrono::milliseconds bus_timeout) {
    return std::make_unique<LiveLoginApi>(bus_timeout);
}

}  // namespace norvo_platform

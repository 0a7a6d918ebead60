#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

#include "platform/logind_session_source.hpp"
#include "platform/window_session.hpp"

extern char** environ;

namespace norvo_platform {
namespace {

using namespace std::chrono_literals;

// Waits for `done`, checking it again every millisecond, for at most a minute.
template <class F>
bool within_a_minute(F done) {
    auto const until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether a connection to the Unix socket at `path` is taken: its file appears at bind, before
// the daemon listens.
bool accepts(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    text.copy(address.sun_path, text.size());
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool const taken =
        ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return taken;
}

// A message bus of the test's own in a temporary folder, standing in for the system bus: a
// dbus-daemon that lets everyone own and call anything.
class StandInBus {
public:
    explicit StandInBus(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>unix:path="
            << (dir_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        start();
    }

    ~StandInBus() { stop(); }

    StandInBus(StandInBus const&) = delete;
    StandInBus& operator=(StandInBus const&) = delete;

    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

    bool started() const { return pid_ > 0; }

    void start() {
        std::string config = "--config-file=" + (dir_ / "bus.conf").string();
        char const* argv[] = {"dbus-daemon", "--nofork", "--nopidfile", config.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            return;
        }
        pid_ = pid;
        // The daemon is ready once its socket takes a connection.
        if (!within_a_minute([&] { return accepts(dir_ / "bus"); })) {
            stop();
        }
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        std::error_code ignored;
        std::filesystem::remove(dir_ / "bus", ignored);
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

// logind as far as the lock hint goes: the session "c2" with its LockedHint, announced with
// PropertiesChanged when the test changes it. It serves on a thread of its own.
class StandInLogind {
public:
    explicit StandInLogind(std::string const& address) {
        if (::sd_bus_new(&bus_) < 0 || ::sd_bus_set_address(bus_, address.c_str()) < 0 ||
            ::sd_bus_set_bus_client(bus_, 1) < 0 || ::sd_bus_start(bus_) < 0 ||
            ::sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, this) < 0 ||
            ::sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~StandInLogind() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::sd_bus_flush_close_unref(bus_);
    }

    StandInLogind(StandInLogind const&) = delete;
    StandInLogind& operator=(StandInLogind const&) = delete;

    bool ready() const { return ready_; }

    /// Changes the hint and returns once the change has been announced on the bus.
    bool set_locked(bool locked) {
        int const before = announced_.load();
        wanted_ = locked ? 1 : 0;
        return within_a_minute([&] { return announced_.load() > before; });
    }

private:
    static constexpr char const* path = "/org/freedesktop/login1/session/c2";
    static constexpr char const* interface = "org.freedesktop.login1.Session";

    static int get_locked(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply,
                          void* self, sd_bus_error*) {
        return ::sd_bus_message_append(reply, "b", static_cast<StandInLogind*>(self)->locked_);
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", get_locked, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END,
    };

    void serve() {
        while (!stop_) {
            if (int const v = wanted_.exchange(-1); v >= 0) {
                locked_ = v;
                ::sd_bus_emit_properties_changed(bus_, path, interface, "LockedHint", nullptr);
                ::sd_bus_flush(bus_);
                ++announced_;
            }
            while (::sd_bus_process(bus_, nullptr) > 0) {
            }
            ::sd_bus_wait(bus_, 2000);  // µs: short, so that a change or the stop is seen soon
        }
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    int locked_ = 0;  // the serving thread's
    std::atomic<int> wanted_{-1};
    std::atomic<int> announced_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A logind whose session files say "c2" of user 1000 is on the console; the lock hint and the
// watch are the live source's, over the stand-in bus.
class LockFromBus final : public LoginApi {
public:
    explicit LockFromBus(LoginApi& live) : live_(live) {}

    bool running() override { return true; }

    int own_session(std::string& s) override {
        s = "c2";
        return 0;
    }

    int display_session(uid_t, std::string&) override { return -ENODATA; }

    int session_uid(std::string const&, uid_t& uid) override {
        uid = 1000;
        return 0;
    }

    int session_type(std::string const&, std::string& t) override {
        t = "x11";
        return 0;
    }

    int session_class(std::string const&, std::string& c) override {
        c = "user";
        return 0;
    }

    int session_state(std::string const&, std::string& s) override {
        s = "active";
        return 0;
    }

    int session_seat(std::string const&, std::string& s) override {
        s = "seat0";
        return 0;
    }

    int session_remote(std::string const&) override { return 0; }

    int session_active(std::string const&) override { return 1; }

    int session_locked(std::string const& s) override { return live_.session_locked(s); }

    SessionWatch* watch() override { return live_.watch(); }

private:
    LoginApi& live_;
};

class LiveLoginApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto const* folder :
             {"/run/systemd/sessions", "/run/systemd/users", "/run/systemd/seats"}) {
            if (!std::filesystem::is_directory(folder)) {
                GTEST_SKIP() << "no " << folder << " to watch";
            }
        }
        char pattern[] = "/tmp/norvo-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        bus_ = std::make_unique<StandInBus>(dir_);
        if (!bus_->started()) {
            GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        logind_ = std::make_unique<StandInLogind>(bus_->address());
        ASSERT_TRUE(logind_->ready());
        api_ = make_live_login_api(std::chrono::milliseconds{60'000});
    }

    void TearDown() override {
        api_.reset();
        logind_.reset();
        bus_.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    std::filesystem::path dir_;
    std::unique_ptr<StandInBus> bus_;
    std::unique_ptr<StandInLogind> logind_;
    std::unique_ptr<LoginApi> api_;
};

TEST_F(LiveLoginApiTest, ReadsTheLockHintAndSeesItsChangeAnnounced) {
    auto* watch = api_->watch();
    ASSERT_NE(watch, nullptr);
    auto mark = watch->begin();
    ASSERT_TRUE(mark);
    EXPECT_EQ(api_->session_locked("c2"), 0);
    auto stamp = watch->settle(*mark);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(watch->unchanged(*stamp));

    ASSERT_TRUE(logind_->set_locked(true));
    EXPECT_TRUE(within_a_minute([&] { return !watch->unchanged(*stamp); }));
    EXPECT_EQ(api_->session_locked("c2"), 1);
    // Unknown sessions are logind's answer, not the connection's failure.
    EXPECT_LT(api_->session_locked("c9"), 0);
    EXPECT_EQ(api_->session_locked("c2"), 1);
}

TEST_F(LiveLoginApiTest, AReadThatMetAnAnnouncementIsNotVouchedFor) {
    auto* watch = api_->watch();
    auto mark = watch->begin();
    ASSERT_TRUE(mark);
    // logind announces before it answers the next question, so the answer below comes after
    // the notice on the connection.
    ASSERT_TRUE(logind_->set_locked(true));
    EXPECT_EQ(api_->session_locked("c2"), 1);
    EXPECT_EQ(watch->settle(*mark), std::nullopt);
    // A read after it is.
    mark = watch->begin();
    ASSERT_TRUE(mark);
    EXPECT_EQ(api_->session_locked("c2"), 1);
    EXPECT_TRUE(watch->settle(*mark));
}

TEST_F(LiveLoginApiTest, ALockShowsInTheNextAnswerToldWithoutAsking) {
    LockFromBus api{*api_};
    LogindSessionSource source{api};
    WindowSessionCache cache;
    EXPECT_EQ(cache.read(source, api.watch(), 1000), WindowSession::active);
    EXPECT_EQ(cache.at_once(api.watch(), 1000), WindowSession::active);

    ASSERT_TRUE(logind_->set_locked(true));
    ASSERT_TRUE(within_a_minute([&] { return !cache.at_once(api.watch(), 1000); }));
    EXPECT_EQ(cache.read(source, api.watch(), 1000), WindowSession::locked);
    EXPECT_EQ(cache.at_once(api.watch(), 1000), WindowSession::locked);

    ASSERT_TRUE(logind_->set_locked(false));
    ASSERT_TRUE(within_a_minute([&] { return !cache.at_once(api.watch(), 1000); }));
    EXPECT_EQ(cache.read(source, api.watch(), 1000), WindowSession::active);
}

TEST_F(LiveLoginApiTest, ABusThatWentAwayIsNoticedAndConnectedAgain) {
    auto* watch = api_->watch();
    auto mark = watch->begin();
    ASSERT_TRUE(mark);
    EXPECT_EQ(api_->session_locked("c2"), 0);
    auto stamp = watch->settle(*mark);
    ASSERT_TRUE(stamp);

    logind_.reset();
    bus_->stop();
    EXPECT_TRUE(within_a_minute([&] { return !watch->unchanged(*stamp); }));
    EXPECT_LT(api_->session_locked("c2"), 0);

    bus_->start();
    ASSERT_TRUE(bus_->started());
    logind_ = std::make_unique<StandInLogind>(bus_->address());
    ASSERT_TRUE(logind_->ready());
    ASSERT_TRUE(logind_->set_locked(true));
    EXPECT_EQ(api_->session_locked("c2"), 1);
    mark = watch->begin();
    ASSERT_TRUE(mark);
    EXPECT_EQ(api_->session_locked("c2"), 1);
    stamp = watch->settle(*mark);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(watch->unchanged(*stamp));
}

}  // namespace
}  // namespace norvo_platform

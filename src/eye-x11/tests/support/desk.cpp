#include "eye-x11/tests/support/desk.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo_eye_x11::testing {

namespace {

constexpr char const* xvfb = "/usr/bin/Xvfb";
constexpr char const* dbus_daemon = "/usr/bin/dbus-daemon";

// A child whose one line of output on `fd` names where it listens, leading a process group of
// its own: what it starts (the services a bus activates, such as the accessibility bus) is in
// that group and ends with it.
struct Daemon {
    pid_t pid = -1;

    void stop() {
        if (pid <= 0) {
            return;
        }
        ::kill(-pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The rest of the group belongs to init now: wait (a minute at most) for it to go.
        bool left = true;
        for (int i = 0; i < 3000 && left; ++i) {
            left = ::kill(-pid, 0) == 0;
            if (left) {
                ::usleep(20'000);
            }
        }
        if (left) {
            ::kill(-pid, SIGKILL);
        }
        pid = -1;
    }
};

// An X server of one `screen` that reports its number on fd 3 and never resets: a reset when its
// last client leaves refuses the connections that come meanwhile.
std::vector<std::string> xvfb_args(std::string const& screen) {
    return {xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-br", "-noreset"};
}

// Starts `argv` with the write end of a pipe as descriptor `fd` and reads one line from it
// within 20 s. Nothing when it could not start or said nothing.
std::optional<std::string> start_reporting(Daemon& daemon, std::vector<std::string> const& args,
                                           int fd, std::vector<std::string> const& env) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&daemon.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (rc != 0) {
        daemon.pid = -1;
        ::close(ends[0]);
        return std::nullopt;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{ends[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buf[256];
        auto n = ::read(ends[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    auto end = line.find('\n');
    if (end == std::string::npos) {
        daemon.stop();
        return std::nullopt;
    }
    line.resize(end);
    return line;
}

std::vector<std::string> base_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
            entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XDG_RUNTIME_DIR=") ||
            entry.starts_with("AT_SPI_BUS_ADDRESS=")) {
            continue;
        }
        out.emplace_back(entry);
    }
    return out;
}

class DeskEnvironment final : public ::testing::Environment {
public:
    Desk const* get() {
        if (!tried_) {
            tried_ = true;
            start();
        }
        return up_ ? &desk_ : nullptr;
    }

    std::string const& why() const { return why_; }

    void TearDown() override {
        bus_.stop();
        x_.stop();
        if (!desk_.folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(desk_.folder, ignored);
        }
        up_ = false;
    }

private:
    void start() {
        if (::access(xvfb, X_OK) != 0) {
            why_ = "Xvfb is not installed (the xvfb package)";
            return;
        }
        std::string pattern = "/tmp/norvo-desk-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            why_ = "no temporary folder";
            return;
        }
        desk_.folder = pattern;
        ::chmod(pattern.c_str(), 0700);
        auto env = base_environment();
        auto number = start_reporting(x_, xvfb_args("1920x1080x24"), 3, env);
        if (!number) {
            why_ = "Xvfb did not start";
            return;
        }
        desk_.display = ":" + *number;
        if (::access(dbus_daemon, X_OK) == 0) {
            env.push_back("DISPLAY=" + desk_.display);
            env.push_back("XDG_RUNTIME_DIR=" + desk_.folder.string());
            auto address = start_reporting(
                bus_,
                {dbus_daemon, "--session", "--nofork", "--nopidfile", "--print-address=4",
                 "--address=unix:dir=" + desk_.folder.string()},
                4, env);
            if (address) {
                desk_.bus_address = *address;
            }
        }
        up_ = true;
    }

    bool tried_ = false;
    bool up_ = false;
    std::string why_;
    Desk desk_;
    Daemon x_;
    Daemon bus_;
};

DeskEnvironment* environment() {
    // Owned by GoogleTest once added.
    static DeskEnvironment* env = [] {
        auto* e = new DeskEnvironment;
        ::testing::AddGlobalTestEnvironment(e);
        return e;
    }();
    return env;
}

// Registered before main so that GoogleTest tears it down at the end.
[[maybe_unused]] DeskEnvironment* const registered = environment();

}  // namespace

std::vector<std::string> Desk::child_environment() const {
    auto out = base_environment();
    out.push_back("DISPLAY=" + display);
    out.push_back("XDG_RUNTIME_DIR=" + folder.string());
    if (!bus_address.empty()) {
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    }
    return out;
}

Desk const* desk() { return environment()->get(); }

std::unique_ptr<ExtraServer> ExtraServer::start(std::vector<std::string> const& extra,
                                                std::string const& screen) {
    if (::access(xvfb, X_OK) != 0) {
        return nullptr;
    }
    auto args = xvfb_args(screen);
    args.insert(args.end(), extra.begin(), extra.end());
    Daemon daemon;
    auto number = start_reporting(daemon, args, 3, base_environment());
    if (!number) {
        return nullptr;
    }
    return std::unique_ptr<ExtraServer>(new ExtraServer(daemon.pid, ":" + *number));
}

std::unique_ptr<ExtraServer> ExtraServer::start_from(int first) {
    // A number in use makes Xvfb end at once; the next is tried.
    for (int n = first; n < first + 20; ++n) {
        if (auto server = start({":" + std::to_string(n)})) {
            return server;
        }
    }
    return nullptr;
}

ExtraServer::~ExtraServer() {
    Daemon daemon{pid_};
    daemon.stop();
}

std::string const& why_not() { return environment()->why(); }

}  // namespace norvo_eye_x11::testing

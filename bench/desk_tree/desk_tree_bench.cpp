// The accessibility tree of the GTK test window on a private Xvfb and session bus: the median
// time of a tree while the app answers, and of a tree while the app is stopped (SIGSTOP), whose
// goal is at most 6 s: every element's reads give up after 1.5 s.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "eye-x11/atspi.hpp"
#include "eye-x11/tests/support/test_app/running_app.hpp"

// Builds a private desktop step by step and times accessibility reads of one window in it. Each
// step needs what the last one reported: Xvfb gives the display number, the bus gives its address,
// and both go into the environment of the test app. The same tree is then read five times with the
// app running and three times with it stopped. The exit code is 0 when the slowest stopped read
// meets the goal, 2 when it misses it and 1 when the setup fails.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace atspi = norvo_eye_x11::atspi;

// A daemon that reports where it listens with one line on descriptor `fd`.
struct Daemon {
    pid_t pid = -1;
    std::string said;

    bool start(std::vector<std::string> args, int fd, std::vector<std::string> const& env) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The caller's entries go ahead of the inherited ones, so a lookup that takes the first
        // match finds the private DISPLAY and not the one of the surrounding desktop.
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.emplace_back(*e);
        }
        // Pointers are taken only once `env_text` has stopped growing, since growth could move the
        // strings and leave them dangling.
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (rc != 0) {
            ::close(ends[0]);
            // Set back to -1 so that the destructor has nothing to signal or wait for.
            pid = -1;
            return false;
        }
        char buf[512];
        while (said.find('\n') == std::string::npos) {
            pollfd p{ends[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) {
                break;
            }
            auto n = ::read(ends[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            said.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ends[0]);
        // Keeps the first line without its newline, so it can be pasted straight into DISPLAY or
        // an address. When no full line came, the result is false but `pid` stays set, and the
        // destructor still ends the process.
        if (auto nl = said.find('\n'); nl != std::string::npos) {
            said.resize(nl);
            return true;
        }
        return false;
    }

    ~Daemon() {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

double seconds_of(auto const& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Needs at least one value. Five runs give index 2 and three runs index 1, the true middle in both
// cases.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string folder = "/tmp/norvo-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on `folder` holds the real path.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    int rc = 1;
    {
        // Locals are destroyed in reverse order, so the app goes first, then the bus, and the
        // display they rely on last.
        Daemon x;
        if (!x.start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                      "-nolisten", "tcp", "-br", "-noreset"},
                     3, {})) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        std::vector<std::string> env{"DISPLAY=:" + x.said, "XDG_RUNTIME_DIR=" + folder};
        Daemon bus;
        if (!bus.start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--print-address=4", "--address=unix:dir=" + folder},
                       4, env)) {
            std::fprintf(stderr, "dbus-daemon did not start\n");
            return 1;
        }
        // Added only now, because the address is known only after the bus has printed it; the app
        // needs it together with the display.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.said);
        std::string why;
        auto app = norvo_eye_x11::testing::RunningApp::start(env, why);
        if (!app) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        atspi::Accessibility ax({.session_bus = bus.said});
        atspi::WindowRef window{.number = app->window(),
                                .pid = static_cast<std::uint32_t>(app->pid()),
                                .title = "Norvo test app"};
        // The app may not offer its tree at once, so this asks up to 100 times with 100 ms between
        // tries, which also keeps the startup out of the timings. When all tries fail, the
        // measurement goes on regardless.
        for (int i = 0; i < 100 && !ax.tree_of(window, 0, 1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<double> answering;
        std::size_t elements = 0;
        for (int i = 0; i < 5; ++i) {
            answering.push_back(seconds_of([&] {
                auto tree = ax.tree_of(window, 12, 400);
                // Keeps the count of the last read; 0 in the printout means that this read gave no
                // tree.
                elements = tree ? tree->elements : 0;
            }));
        }
        app->stop();
        std::vector<double> stopped;
        for (int i = 0; i < 3; ++i) {
            // The result is dropped on purpose: what counts is how long the call takes to come
            // back, with or without a tree.
            stopped.push_back(seconds_of([&] { (void)ax.tree_of(window, 12, 400); }));
        }
        // A stopped process does not act on a normal termination signal until it is continued, so
        // the app is set running again before the block tears it down.
        app->resume();
        // The goal is held against the slowest read, not the median: 4.0, 4.2 and 6.3 s have a
        // median of 4.2 s but still miss it.
        double const longest = *std::max_element(stopped.begin(), stopped.end());
        std::printf("tree of the test app (%zu elements): median %.3f s\n", elements,
                    median(answering));
        std::printf("tree of the stopped app: median %.3f s, longest %.3f s (goal: at most 6 s)\n",
                    median(stopped), longest);
        norvo_bench::table_row("accessibility tree of a stopped app, longest",
                               norvo_bench::figure("%.3f s", longest), "-", 0, "at most 6 s",
                               longest <= 6.0);
        rc = longest <= 6.0 ? 0 : 2;
    }
    std::error_code ignored;
    // The error code overload does not throw, so a folder that can't be removed leaves the result
    // as it is.
    std::filesystem::remove_all(folder, ignored);
    return rc;
}

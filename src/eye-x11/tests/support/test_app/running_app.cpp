/*
 * Runs the test app as a child process and turns its standard output, read from a pipe, into whole
 * lines that tests can wait for. `start` returns once the app has printed its ready line with the
 * window id. No thread reads in the background: output stays in the pipe until `start`, `wait_for`
 * or `lines` calls `read`. Lines are kept from the start on, and the object owns both the process
 * and the pipe's read end.
 */
#include "running_app.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo_eye_x11::testing {

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `overrides` set over it.
std::vector<std::string> merged(std::vector<std::string> const& overrides) {
    // Keyed by name, so a later entry replaces an earlier one: DISPLAY=:0 followed by DISPLAY=:7
    // leaves only the second.
    std::map<std::string, std::string> entries;
    auto add = [&](std::string const& entry) {
        auto eq = entry.find('=');
        entries[entry.substr(0, eq)] = entry;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        add(*e);
    }
    // GTK publishes its accessibility tree when an accessibility bus answers; settings stay in
    // memory so no settings daemon is started.
    add("NO_AT_BRIDGE=0");
    add("GSETTINGS_BACKEND=memory");
    add("GDK_BACKEND=x11");
    // Added last, so the caller's entries win over the settings above too.
    for (auto const& entry : overrides) {
        add(entry);
    }
    std::vector<std::string> out;
    for (auto& [name, entry] : entries) {
        out.push_back(entry);
    }
    return out;
}

}  // namespace

std::unique_ptr<RunningApp> RunningApp::start(std::vector<std::string> const& environment,
                                              std::string& why) {
    int ends[2];
    // Close-on-exec keeps both ends out of the app; the copy made by dup2 as its standard output
    // does not inherit the flag.
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        why = std::string("pipe2: ") + std::strerror(errno);
        return nullptr;
    }
    auto env = merged(environment);
    std::vector<char*> envp;
    for (auto& e : env) {
        // Points into `env`, which must stay unchanged until the spawn.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = NORVO_EYE_TEST_APP;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    // Our write end is closed right after; left open, it would hide the end of output when the app
    // exits.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (rc != 0) {
        ::close(ends[0]);
        // posix_spawn returns the error number, so `errno` is not used.
        why = "posix_spawn " + program + ": " + std::strerror(rc);
        return nullptr;
    }
    // From here on a failing return also kills and reaps the app.
    std::unique_ptr<RunningApp> app(new RunningApp(pid, ends[0]));
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        for (auto const& line : app->lines_) {
            unsigned long window = 0;
            int p = 0;
            if (std::sscanf(line.c_str(), "ready window=%lu pid=%d", &window, &p) == 2) {
                app->window_ = window;
                return app;
            }
        }
        // False means the output has ended, so the rest of the 20 s is not waited out.
        if (!app->read(100)) {
            break;
        }
    }
    why = "the test app did not get ready";
    return nullptr;
}

// SIGKILL also ends an app that `stop` has halted.
RunningApp::~RunningApp() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(output_);
}

bool RunningApp::read(int wait_ms) {
    pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready <= 0) {
        // A timeout is not the end of output, so callers may go on.
        return true;
    }
    char chunk[4096];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) {
        return n < 0 && errno == EINTR;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    // Of "clicked OK\ntex", "clicked OK" becomes a line and "tex" waits for the next chunk.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

// Compares whole lines and searches all kept ones, so a line printed before the call counts.
bool RunningApp::wait_for(std::string_view line, std::chrono::milliseconds limit) {
    auto const deadline = Clock::now() + limit;
    for (;;) {
        if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) {
            return true;
        }
        if (Clock::now() >= deadline || !read(50)) {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        }
    }
}

std::vector<std::string> const& RunningApp::lines() {
    // Takes what is there without waiting; the poll ends the loop once the pipe is empty.
    while (read(0) && [&] {
        pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
    }()) {
    }
    return lines_;
}

void RunningApp::stop() { ::kill(pid_, SIGSTOP); }

void RunningApp::resume() { ::kill(pid_, SIGCONT); }

}  // namespace norvo_eye_x11::testing

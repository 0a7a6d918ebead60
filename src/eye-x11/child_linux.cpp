/*
 * Starts a program with posix_spawn, feeds it input, collects what it prints and waits for its end
 * within a time limit. run() builds the descriptors and the environment first, then spawns, writes
 * the input, drains the output pipe, and last polls for the exit. Standard error goes to an
 * in-memory file instead of a pipe, so it is read back afterwards without waiting for an end of
 * file that a lingering grandchild could hold off. A child still there at the end is either killed
 * and reaped, or handed to a detached thread that reaps it.
 */
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "eye-x11/child.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace norvo_eye_x11::child {

namespace {

using Clock = std::chrono::steady_clock;
using norvo_platform::UniqueFd;

std::string error_text(int code) { return std::strerror(code); }

// Copies the inherited environment without the names that `set` overrides, then appends `set`. The
// comparison includes the '=': for "DISPLAY=:5" the first 8 characters must match, so "DISPLAY=:0"
// is dropped while "DISPLAY_X=1" stays.
std::vector<std::string> environment_with(std::vector<std::string> const& set) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (auto const& s : set) {
            auto eq = s.find('=');
            if (entry.size() > eq &&
                entry.substr(0, eq + 1) == std::string_view(s).substr(0, eq + 1)) {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.emplace_back(entry);
        }
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

// Writes all of `text` to a pipe; a reader gone early is an error, not a SIGPIPE.
bool write_all(int fd, std::string_view text, int& error) {
    // Blocked for this thread only, so the process-wide handling of SIGPIPE is untouched; the old
    // mask comes back at the end.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    bool ok = true;
    while (!text.empty()) {
        auto n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), 1 << 20));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EPIPE;
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // The failed write left a SIGPIPE pending. It has to be consumed before the mask is restored,
    // or it would be delivered then; the zero time-out keeps this from blocking when none is
    // pending.
    if (!ok && error == EPIPE) {
        timespec zero{};
        (void)::sigtimedwait(&pipe_only, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

// Rewinds first, because the child wrote through a duplicate that shares this file offset. The
// size is checked before each append, so the result may pass 64 KiB by one chunk: at most 65536 +
// 4096 = 69632 bytes.
std::string read_back(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    std::array<char, 4096> chunk{};
    for (;;) {
        auto n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || out.size() > 64 * 1024) {
            break;
        }
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// Blocks in waitpid on a thread of its own, so the child does not stay a zombie and the caller
// need not wait.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

std::expected<Ended, std::string> run(Run const& r) {
    auto const deadline = Clock::now() + r.timeout;
    // Sealing must be allowed at creation, or the F_ADD_SEALS at the end of run() would be
    // refused.
    UniqueFd err_file{::memfd_create("child-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (!err_file) {
        return std::unexpected(error_text(errno));
    }
    // A pipe that is not requested stays at -1, which leaves its UniqueFd empty; the read loop
    // below is skipped on that basis.
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    if (r.input && ::pipe2(in.data(), O_CLOEXEC) != 0) {
        return std::unexpected(error_text(errno));
    }
    UniqueFd in_read{in[0]};
    UniqueFd in_write{in[1]};
    if (r.keep_output && ::pipe2(out.data(), O_CLOEXEC) != 0) {
        return std::unexpected(error_text(errno));
    }
    UniqueFd out_read{out[0]};
    UniqueFd out_write{out[1]};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    if (r.input) {
        ::posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (r.keep_output) {
        ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&actions, err_file.get(), STDERR_FILENO);
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // actions rather than whatever the calling thread had.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.program.c_str()));
    for (auto const& a : r.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // `envp` points into these strings, so `env` must stay alive and unchanged until the spawn
    // returns.
    auto env = environment_with(r.environment);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, r.program.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // The parent's copies of the child's ends must go: with `out_write` open the read loop would
    // never see end of file, and with `in_read` open a vanished reader would not give EPIPE.
    in_read.reset();
    out_write.reset();
    // posix_spawn returns the error code itself, so errno is not consulted.
    if (rc != 0) {
        return std::unexpected(error_text(rc));
    }

    Ended ended;
    int write_error = 0;
    bool fed = true;
    if (r.input) {
        fed = write_all(in_write.get(), *r.input, write_error);
        // Closing the pipe is what gives the child end of file on its input.
        in_write.reset();
    }
    if (out_read) {
        std::array<char, 4096> chunk{};
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Waits at most for the time left until the shared deadline; a remainder under 1 ms
            // truncates to 0 and ends the reading. Output gathered so far is kept.
            pollfd p{out_read.get(), POLLIN, 0};
            int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            auto n = ::read(out_read.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            ended.output.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    bool done = false;
    for (;;) {
        // Asked before the deadline is checked, so a child that has already exited is still
        // collected when reading used up all the time.
        auto got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            done = true;
            break;
        }
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
        if (r.leave_running) {
            reap_later(pid);
            ended.still_running = true;
        } else {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } else if (WIFEXITED(status)) {
        ended.status = WEXITSTATUS(status);
    }
    ended.error_output = read_back(err_file.get());
    // What the program started keeps the file as its standard error; it may not grow it further,
    // so that an app's chatter does not pile up in memory.
    ::fcntl(err_file.get(), F_ADD_SEALS, F_SEAL_GROW);
    if (!fed) {
        ended.input_error = error_text(write_error);
    }
    return ended;
}

}  // namespace norvo_eye_x11::child

/*
 * Starts a child program with posix_spawn and waits for it, either collecting its output through
 * pipes or leaving it on the caller's streams. `capture` makes the pipes, describes the child's
 * descriptors and signals in a SpawnSetup, spawns, then closes its own write ends so that end of
 * file can arrive. It then drains and reaps in one of two loops, one bound by the caller's `pace`,
 * the other by a steady-clock deadline. Both turn an overrun into SIGKILL, a reap and ETIMEDOUT.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sys_capture.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace norvo_platform::sys {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    // Destroying an object that was never initialized is undefined, so each flag is set only after
    // its init call succeeded.
    bool attr_ok = false;
    bool actions_ok = false;

    ~SpawnSetup() {
        if (actions_ok) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ok) {
            ::posix_spawnattr_destroy(&attr);
        }
    }
};

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative timeout as no
// timeout. With 0.7 ms left it gives 0, which `capture` treats as the deadline reached.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Splits waitpid's status: exit(3) gives exit_code 3 and signal 0, while a child ended by SIGKILL
// keeps exit_code -1 and gets signal 9.
Captured ended(int status, std::string output) {
    Captured captured{.output = std::move(output)};
    if (WIFEXITED(status)) {
        captured.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        captured.signal = WTERMSIG(status);
    }
    return captured;
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Result<Captured> capture(std::filesystem::path const& program, std::vector<std::string> const& args,
                         CaptureOptions const& options) {
    // Taken before the set-up, so pipes and spawning count against the timeout. The paced loop
    // does not look at it.
    auto const deadline = Clock::now() + options.timeout;

    std::array<int, 2> ends{};
    // O_CLOEXEC keeps these descriptors out of children that other threads spawn meanwhile; a
    // leaked write end would hold back end of file.
    if (::pipe2(ends.data(), O_CLOEXEC) < 0) {
        return Error::failure("pipe2", errno);
    }
    UniqueFd read_end{ends[0]};
    UniqueFd write_end{ends[1]};
    UniqueFd error_read_end;
    UniqueFd error_write_end;
    if (options.keep_error_output) {
        if (::pipe2(ends.data(), O_CLOEXEC) < 0) {
            return Error::failure("pipe2", errno);
        }
        error_read_end.reset(ends[0]);
        error_write_end.reset(ends[1]);
    }

    SpawnSetup setup;
    // The posix_spawn family returns its error number instead of setting errno, so `rc` goes into
    // the error.
    if (int rc = ::posix_spawnattr_init(&setup.attr); rc != 0) {
        return Error::failure("posix_spawnattr_init", rc);
    }
    setup.attr_ok = true;
    if (int rc = ::posix_spawn_file_actions_init(&setup.actions); rc != 0) {
        return Error::failure("posix_spawn_file_actions_init", rc);
    }
    setup.actions_ok = true;

    // The caller's threads may block signals or ignore SIGPIPE; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    if (options.keep_error_output) {
        ::posix_spawn_file_actions_adddup2(&setup.actions, error_write_end.get(), STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // argv borrows the strings of `program` and `args`, which must stay unchanged until
    // posix_spawn returns. The two extra slots hold the program's name and the closing null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int rc =
            ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        rc != 0) {
        return Error::failure("posix_spawn", rc, program);
    }
    write_end.reset();  // so that the child's exit ends our reads
    error_write_end.reset();

    Captured captured;
    std::array<pollfd, 2> polls{pollfd{.fd = read_end.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = error_read_end.get(), .events = POLLIN, .revents = 0}};
    std::array<std::string*, 2> sinks{&captured.output, &captured.error_output};
    std::array<char, 4096> chunk{};
    // Reads what is ready within `wait_ms`; false once both pipes reached their end.
    auto drain = [&](int wait_ms) {
        int const ready = ::poll(polls.data(), polls.size(), wait_ms);
        // A timeout (0) and an interrupted poll both mean keep going; another poll error ends the
        // draining.
        if (ready <= 0) {
            return ready < 0 && errno == EINTR ? true : ready == 0;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            // poll ignores negative descriptors, which is how a finished pipe leaves the set. Any
            // event leads to a read, since a hang-up can come without POLLIN.
            if (polls[i].fd < 0 || polls[i].revents == 0) {
                continue;
            }
            ssize_t const n = ::read(polls[i].fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                polls[i].fd = -1;  // end of output (or a broken pipe, which ends it too)
                continue;
            }
            // Past the limit the output is drained but dropped, so the child never blocks on us.
            std::size_t const room =
                options.output_limit - std::min(sinks[i]->size(), options.output_limit);
            // With a limit of 65536 and 65000 bytes held, room is 536: a 4096-byte chunk adds 536
            // bytes and later ones add none.
            sinks[i]->append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        }
        return polls[0].fd >= 0 || polls[1].fd >= 0;
    };

    int status = 0;
    if (options.pace) {
        // Polled: the caller's clock decides how long the child may take.
        for (;;) {
            // Also the loop's pause: with both pipes finished, poll still waits its 10 ms. The
            // result is ignored because the child's exit or `pace` decides when to stop.
            drain(10);
            pid_t const done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // What the child left in the pipes; a grandchild holding them open is not
                // waited for.
                for (int i = 0; i < 64 && drain(0); ++i) {
                }
                auto result = ended(status, std::move(captured.output));
                result.error_output = std::move(captured.error_output);
                return result;
            }
            if (done < 0 && errno != EINTR) {
                return Error::failure("waitpid", errno, program);
            }
            if (!options.pace()) {
                break;
            }
        }
        ::kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie stays. It had not been reaped before the kill,
        // so the pid was still its own.
        wait_blocking(pid);
        return Error::failure("wait", ETIMEDOUT, program);
    }

    bool timed_out = false;
    for (;;) {
        int const left = milliseconds_until(deadline);
        // Once both pipes have ended the output is complete, so the reaping loop below needs no
        // last drain.
        if (!drain(left)) {
            break;
        }
        if (milliseconds_until(deadline) == 0) {
            timed_out = true;
            break;
        }
    }

    // A child that closed its output may still linger; it gets until the deadline.
    while (!timed_out) {
        pid_t const done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            auto result = ended(status, std::move(captured.output));
            result.error_output = std::move(captured.error_output);
            return result;
        }
        if (done < 0 && errno != EINTR) {
            return Error::failure("waitpid", errno, program);
        }
        if (milliseconds_until(deadline) == 0) {
            timed_out = true;
            break;
        }
        ::poll(nullptr, 0, 5);
    }
    ::kill(pid, SIGKILL);
    wait_blocking(pid);
    return Error::failure("wait", ETIMEDOUT, program);
}

// Null actions and attributes let the child inherit the streams and the signal mask as they are,
// unlike in `capture`.
Result<Captured> run_attached(std::filesystem::path const& program,
                              std::vector<std::string> const& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        rc != 0) {
        return Error::failure("posix_spawn", rc, program);
    }
    return ended(wait_blocking(pid), {});
}

}  // namespace norvo_platform::sys

/*
 * Runs one program and collects its exit and output, all on the calling thread. The child starts
 * by one of two ways: a hand-written fork and execveat when the caller gives an open descriptor,
 * `posix_spawn` when it gives a path. Both lead to the same loop, which drains the pipes, asks
 * without blocking whether the child has ended, checks the deadline and sleeps briefly. After a
 * successful start the child is reaped before the function returns, whatever the outcome.
 */
#include "update/detail/child_run.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_update::detail {

namespace {

using norvo_platform::UniqueFd;
namespace sys = norvo_platform::sys;

std::unexpected<sys::Error> fail(std::string_view call, int code) {
    return std::unexpected(sys::Error::from_errno(call, code));
}

// Reads what is in the pipe now, keeping up to `keep` bytes; false once it reached its end.
bool drain(int fd, std::string& into, std::size_t keep, int& error) {
    // The loop ends only when a read would block or the pipe ends, so the descriptor must already
    // be non-blocking.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Past the limit the bytes are still read, only not stored. With `keep` 1048576 and
            // 1000000 bytes held, room is 48576, so a full 65536-byte read adds 48576 and drops
            // 16960.
            std::size_t room = keep > into.size() ? keep - into.size() : 0;
            into.append(buf, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN means the pipe is empty for now but a writer still has it open. Other errors also
        // return false, so the caller tells them from a plain end by `error`.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return false;
        }
        return true;
    }
}

// The child of a run from a descriptor, after fork: only calls that are safe there. A failure
// before or at the exec goes to `status` as the errno.
[[noreturn]] void exec_from_descriptor(RunSpec const& spec, int out, int err, int status,
                                       char* const* argv) {
    // The errno is copied before `write` can change it. `_exit` skips the exit handlers and
    // buffered output that the fork copied from the parent.
    auto die = [status] {
        int const code = errno;
        (void)!::write(status, &code, sizeof code);
        ::_exit(127);
    };
    // Ignored signals stay ignored across an exec, so each is set back to its default. This
    // precedes the unblocking below, which could otherwise let a signal run a handler inherited
    // from the parent.
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int const null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        die();
    }
    // The folder descriptor wins over the path. With neither, or with an empty path, the child
    // stays in the parent's working folder.
    if (spec.cwd_fd ? ::fchdir(*spec.cwd_fd) != 0
                    : spec.cwd && !spec.cwd->empty() && ::chdir(spec.cwd->c_str()) != 0) {
        die();
    }
    // The interpreter of a script opens the file again as /dev/fd/N: it stays open past the
    // exec.
    int const program = *spec.program_fd;
    if (::fcntl(program, F_SETFD, 0) != 0) {
        die();
    }
    char* envp[] = {nullptr};
    ::syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
    // Reached only when execveat failed, since a successful exec does not return.
    die();
}

// Forks a child that runs the file open on `spec.program_fd`; the pid, or why it did not start.
sys::Result<pid_t> spawn_from_descriptor(RunSpec const& spec, int out, int err, char* const* argv) {
    int status_pipe[2];
    // Close-on-exec turns this pipe into the start signal: a successful exec closes the child's
    // write end and the parent reads zero bytes, while a failure sends an errno first.
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        return fail("spawn", errno);
    }
    UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);
    pid_t const pid = ::fork();
    if (pid < 0) {
        return fail("spawn", errno);
    }
    if (pid == 0) {
        exec_from_descriptor(spec, out, err, status_write.get(), argv);
    }
    // The parent's own write end must go before the read, or the pipe would never end and a
    // successful start would hang here.
    status_write.reset();
    int code = 0;
    ssize_t n = 0;
    do {
        n = ::read(status_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        return pid;  // the exec closed the pipe
    }
    // The child never became the program, so it is reaped here and its exit status ignored. A
    // short or failed read leaves no usable errno, and EIO stands in for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("spawn", n == sizeof code ? code : EIO);
}

}  // namespace

sys::Result<RunOutcome> run_captured(RunSpec const& spec) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return fail("spawn", errno);
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return fail("spawn", errno);
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    // `argv` holds bare pointers into `program` and `args`, so both must stay unchanged until the
    // child has started. The arguments are copied because `argv` needs writable characters and
    // `spec` is const.
    std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = spec.args;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (spec.program_fd) {
        pid = NORVO_TRY(spawn_from_descriptor(spec, out_write.get(), err_write.get(), argv.data()));
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
        // Without a `cwd` the child starts in the program's own folder: /opt/a/tool runs in
        // /opt/a. A bare file name has an empty parent, and then the folder is left alone.
        auto cwd = spec.cwd ? *spec.cwd : spec.program.parent_path();
        if (!cwd.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char* envp[] = {nullptr};
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // `posix_spawn` returns its error number instead of setting errno.
        if (rc != 0) {
            return fail("spawn", rc);
        }
    }
    // While the parent held these write ends, the pipes could not reach their end even after the
    // child had gone.
    out_write.reset();
    err_write.reset();
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

    RunOutcome outcome;
    // The clock starts once the child has been started, so the time taken by the start does not
    // count.
    auto const deadline = std::chrono::steady_clock::now() + spec.timeout;
    bool out_open = true, err_open = true;
    int read_error = 0;
    for (;;) {
        if (out_open) {
            out_open = drain(out_read.get(), outcome.out, spec.keep_bytes, read_error);
        }
        if (err_open) {
            err_open = drain(err_read.get(), outcome.err, spec.keep_bytes, read_error);
        }
        int status = 0;
        // The child's exit decides when the run is over, not the end of the pipes: a child may
        // close its outputs and go on, or leave a descendant that holds them open. An interrupted
        // wait counts as still running.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR) {
            int code = errno;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail("wait", code);
        }
        if (done == pid) {
            // Whatever is still in the pipes was written before the exit.
            if (out_open) {
                drain(out_read.get(), outcome.out, spec.keep_bytes, read_error);
            }
            if (err_open) {
                drain(err_read.get(), outcome.err, spec.keep_bytes, read_error);
            }
            // A read failure from an earlier round is reported only now, after the child is
            // reaped. A run that times out does not report it.
            if (read_error != 0) {
                return fail("read", read_error);
            }
            if (WIFEXITED(status)) {
                outcome.end = RunOutcome::End::exited;
                outcome.status = WEXITSTATUS(status);
            } else {
                outcome.end = RunOutcome::End::signalled;
                outcome.status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            return outcome;
        }
        auto now = std::chrono::steady_clock::now();
        // The exit was checked first, so a child found finished in this round is not called late.
        // A timeout is an outcome and not an error: the output gathered so far is returned and
        // `status` stays 0.
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.end = RunOutcome::End::timed_out;
            return outcome;
        }
        // Sleep up to 5 ms, or until either pipe has something to read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // With 200 ms left this gives 5. With 0.4 ms left the cast gives 0, which is raised to 1
        // so the loop does not spin.
        int wait_ms =
            static_cast<int>(std::min<std::int64_t>(5, std::max<std::int64_t>(1, left.count())));
        pollfd fds[2];
        nfds_t n = 0;
        // Only open pipes are polled, because one that has ended would report a hang-up at once
        // and defeat the sleep.
        if (out_open) {
            fds[n++] = {out_read.get(), POLLIN, 0};
        }
        if (err_open) {
            fds[n++] = {err_read.get(), POLLIN, 0};
        }
        if (n > 0) {
            ::poll(fds, n, wait_ms);
        } else {
            ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
        }
    }
}

}  // namespace norvo_update::detail

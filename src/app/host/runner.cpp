/*
 * Starts a program with `posix_spawn`, feeds it the optional input, waits for it and returns its
 * exit code. The call blocks until the child has ended. The order matters: the parent drops its
 * read end, writes, closes the write end, and only then waits. Start, pipe and wait failures, and
 * an end by signal, come back as texts.
 */
#include "app/host/runner.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace norvo_app_host {

namespace {

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

std::expected<int, std::string> ProcessRunner::run(std::string const& program,
                                                   std::vector<std::string> const& args,
                                                   std::optional<std::string> const& input) {
    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the child; holding a copy itself, it would never
    // see the end of its input. Without `input` both descriptors stay -1.
    if (input && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::unexpected(os_text(errno));
    }
    norvo_platform::UniqueFd read_end(pipe_fds[0]);
    norvo_platform::UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The app ignores SIGPIPE; its children get the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An empty mask, so the child does not inherit signals blocked in the calling thread.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // `argv` points into these copies, so `owned` must not change once the pointers are taken.
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value, not `errno`, and `program` is taken as a path without
    // a search of PATH.
    int started = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (started != 0) {
        return std::unexpected(os_text(started));
    }
    // With a reader still open here, writing to a child that has left could block on a full pipe
    // instead of failing with EPIPE.
    read_end.reset();
    std::optional<std::string> write_error;
    if (input) {
        std::string_view rest = *input;
        while (!rest.empty()) {
            ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                write_error = os_text(n < 0 ? errno : EPIPE);
                break;
            }
            // A write may take only part of the data; the loop goes on with the remainder.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        write_end.reset();
    }
    int status = 0;
    // The child is reaped even after a write error, so it does not stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(os_text(errno));
        }
    }
    if (write_error) {
        return std::unexpected(*write_error);
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return std::unexpected(fmt::format("ended by signal {}", WTERMSIG(status)));
}

}  // namespace norvo_app_host

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lifecycle/systemctl.hpp"

extern char** environ;

namespace norvo_lifecycle::setup {
namespace {

// The first executable file named `program` in the folders of `search_path`.
std::string find_program(std::string const& program, std::string const& search_path) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::size_t start = 0;
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string::npos) {
            end = search_path.size();
        }
        // An empty entry means the current folder.
        std::string_view folder = std::string_view(search_path).substr(start, end - start);
        std::string candidate(folder.empty() ? std::string_view(".") : folder);
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            struct stat st {};

            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

struct Pipe {
    int read = -1;
    int write = -1;

    ~Pipe() {
        if (read >= 0) {
            ::close(read);
        }
        if (write >= 0) {
            ::close(write);
        }
    }
};

}  // namespace

SpawnRunner::SpawnRunner() {
    char const* path = ::getenv("PATH");
    search_path_ = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

SpawnRunner::SpawnRunner(std::string search_path) : search_path_(std::move(search_path)) {}

std::expected<CommandOutcome, std::string> SpawnRunner::run(
    std::string const& program, std::vector<std::string> const& args) const {
    auto const path = find_program(program, search_path_);
    if (path.empty()) {
        return std::unexpected(std::string("No such file or directory (os error 2)"));
    }
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string(::strerror(errno)));
    }
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string(::strerror(errno)));
    }
    err.read = fds[0];
    err.write = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int const spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        return std::unexpected(std::string(::strerror(spawned)) + " (os error " +
                               std::to_string(spawned) + ")");
    }
    ::close(out.write);
    out.write = -1;
    ::close(err.write);
    err.write = -1;

    CommandOutcome outcome;
    std::array<pollfd, 2> polls{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.stdout_text, &outcome.stderr_text};
    int open_ends = 2;
    while (open_ends > 0) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) {
                continue;
            }
            char buf[4096];
            auto n = ::read(polls[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_ends;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace norvo_lifecycle::setup

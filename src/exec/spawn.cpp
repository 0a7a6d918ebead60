#include "exec/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sys_stream.hpp"

namespace norvo_exec {

namespace net = boost::asio;
using norvo_platform::UniqueFd;

namespace {

// The C arrays posix_spawn takes, pointing into strings this value owns.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;

    void finish() {
        for (auto& s : owned) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
};

// The value a child would see for `name`: the last pair wins.
std::optional<std::string> lookup(Env const& env, std::string_view name) {
    std::optional<std::string> found;
    for (auto const& [n, v] : env) {
        if (n == name) {
            found = v;
        }
    }
    return found;
}

// A program without a slash is looked up in the child's own PATH, not in the service's.
std::expected<std::string, int> resolve(std::string const& program, Env const& env) {
    if (program.empty()) {
        return std::unexpected(ENOENT);
    }
    if (program.find('/') != std::string::npos) {
        return program;
    }
    auto path = lookup(env, "PATH").value_or("/usr/bin:/bin");
    int last = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (errno == EACCES) {
            last = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(last);
}

struct Attributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    explicit Attributes(short group_flag) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(
            &attr, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }

    ~Attributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

struct Started {
    pid_t pid;
    UniqueFd pidfd;
};

// Runs posix_spawn with the environment exactly `env` (a later pair replaces an earlier one)
// and returns the child with a pidfd on it. Returns an errno value on failure; a child whose
// pidfd cannot be had is killed and reaped, so nothing stays running.
std::expected<Started, int> launch(std::string const& program, std::vector<std::string> const& args,
                                   Env const& env, std::optional<std::filesystem::path> const& cwd,
                                   Attributes& a) {
    auto path = resolve(program, env);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (cwd) {
        posix_spawn_file_actions_addchdir_np(&a.actions, cwd->c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

    CStrings argv;
    argv.owned.push_back(program);
    argv.owned.insert(argv.owned.end(), args.begin(), args.end());
    argv.finish();

    CStrings envp;
    for (std::size_t i = 0; i < env.size(); ++i) {
        bool replaced = false;
        for (std::size_t j = i + 1; j < env.size(); ++j) {
            if (env[j].first == env[i].first) {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            envp.owned.push_back(env[i].first + "=" + env[i].second);
        }
    }
    envp.finish();

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path->c_str(), &a.actions, &a.attr, argv.pointers.data(),
                           envp.pointers.data());
    if (rc != 0) {
        return std::unexpected(rc);
    }
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        int code = errno;
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(code);
    }
    // A pidfd is always made close-on-exec.
    return Started{pid, UniqueFd(fd)};
}

}  // namespace

std::expected<std::pair<Child, std::optional<Tree>>, ExecError> spawn_tree(
    net::any_io_executor executor, SpawnSpec spec) {
    Attributes a(spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    std::optional<UniqueFd> ours[3];
    UniqueFd theirs[3];
    StdioMode const modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case StdioMode::Inherit:
                break;
            case StdioMode::Null:
                posix_spawn_file_actions_addopen(&a.actions, fd, "/dev/null", O_RDWR, 0);
                break;
            case StdioMode::Piped: {
                auto p = norvo_platform::sys::pipe();
                if (!p) {
                    return std::unexpected(ExecError::io(p.error().code));
                }
                auto [r, w] = std::move(*p);
                if (fd == 0) {
                    ours[fd] = std::move(w);
                    theirs[fd] = std::move(r);
                } else {
                    ours[fd] = std::move(r);
                    theirs[fd] = std::move(w);
                }
                posix_spawn_file_actions_adddup2(&a.actions, theirs[fd].get(), fd);
                break;
            }
        }
    }
    auto started = launch(spec.program, spec.args, spec.env, spec.cwd, a);
    for (auto& fd : theirs) {
        fd.reset();
    }
    if (!started) {
        return std::unexpected(ExecError::io(started.error()));
    }
    pid_t pid = started->pid;
    Child child(executor, pid, std::move(started->pidfd), std::move(ours[0]), std::move(ours[1]),
                std::move(ours[2]), spec.kill_on_drop);
    std::optional<Tree> tree;
    if (pid > 0) {
        tree.emplace(child.root(), pid);
    }
    return std::pair{std::move(child), std::move(tree)};
}

std::expected<PtyChild, ExecError> spawn_pty(net::any_io_executor executor, PtySpec const& spec) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) {
        return std::unexpected(ExecError::pty(os_error_text(errno)));
    }
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return std::unexpected(ExecError::pty(os_error_text(errno)));
    }
    char name[128];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
        return std::unexpected(ExecError::pty(os_error_text(rc)));
    }
    winsize size{};
    size.ws_row = spec.rows == 0 ? 1 : spec.rows;
    size.ws_col = spec.cols == 0 ? 1 : spec.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) {
        return std::unexpected(ExecError::pty(os_error_text(errno)));
    }
    // Our own copy of the slave keeps the terminal from hanging up before the child has opened
    // it; it goes as soon as the child runs.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        return std::unexpected(ExecError::pty(os_error_text(errno)));
    }

    Env env = childenv::base();
    env.insert(env.end(), spec.env.begin(), spec.env.end());

    // The child opens the slave after setsid, which makes it the controlling terminal.
    Attributes a(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&a.actions, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&a.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&a.actions, 0, 2);
    auto started = launch(spec.program, spec.args, env, spec.cwd, a);
    slave.reset();
    if (!started) {
        return std::unexpected(ExecError::pty(os_error_text(started.error())));
    }
    pid_t pid = started->pid;
    Child child(executor, pid, std::move(started->pidfd), std::nullopt, std::nullopt, std::nullopt,
                false);
    auto shared = std::make_shared<Stream>(executor, master.release());
    std::optional<Tree> tree;
    if (pid >= 1) {
        tree.emplace(child.root(), pid);
    }
    return PtyChild{
        .child = std::move(child),
        .reader = shared,
        .writer = shared,
        .tree = std::move(tree),
        .pid = static_cast<std::uint32_t>(pid > 0 ? pid : 0),
    };
}

}  // namespace norvo_exec

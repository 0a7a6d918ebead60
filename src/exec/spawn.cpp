#include "exec/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sched.h>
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

// The C arrays the exec takes, pointing into strings this value owns.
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

// One stream of the child as it starts: left as it is, the file at `path` opened onto it for
// reading and writing, or the descriptor `from` copied onto it.
struct StdioAction {
    enum class Kind { keep, open, dup } kind = Kind::keep;
    int from = -1;
    char const* path = nullptr;
};

// Everything the child does before the program runs, made ready before it starts: the child
// shares our memory and must not allocate.
struct Plan {
    char const* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char const* cwd = nullptr;
    bool new_session = false;
    StdioAction stdio[3]{};
    // Set by the child when a step before the program failed.
    int volatile error = 0;
};

// The kernel's own sigaction record, for the raw call: no restorer is needed for SIG_DFL and
// SIG_IGN.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

constexpr int kernel_signals = 64;
// glibc keeps these two for itself; its spawn leaves them ignored in the child.
constexpr int first_internal_signal = 32;
constexpr int last_internal_signal = 33;

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void fail_child(Plan& plan) {
    plan.error = errno != 0 ? errno : ECHILD;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Runs in the child on its own stack while the parent waits for the exec. Only raw system
// calls: no allocation, no lock, nothing a sanitizer or a signal handler of ours could touch.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
    auto& plan = *static_cast<Plan*>(arg);
    // No handler of ours may run here, and nothing ignored reaches the program.
    KernelSigaction action{};
    for (int sig = 1; sig <= kernel_signals; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        bool internal = sig >= first_internal_signal && sig <= last_internal_signal;
        action.handler = internal ? SIG_IGN : SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(unsigned long));
    }
    if (plan.new_session ? ::syscall(SYS_setsid) < 0 : ::syscall(SYS_setpgid, 0, 0) < 0) {
        fail_child(plan);
    }
    for (int fd = 0; fd < 3; ++fd) {
        auto const& a = plan.stdio[fd];
        if (a.kind == StdioAction::Kind::open) {
            ::syscall(SYS_close, fd);
            long opened = ::syscall(SYS_openat, AT_FDCWD, a.path, O_RDWR | O_LARGEFILE, 0);
            if (opened < 0) {
                fail_child(plan);
            }
            if (opened != fd) {
                if (::syscall(SYS_dup2, opened, fd) < 0) {
                    fail_child(plan);
                }
                ::syscall(SYS_close, opened);
            }
        } else if (a.kind == StdioAction::Kind::dup) {
            // A descriptor already in its place keeps it across the exec.
            long r = a.from == fd ? ::syscall(SYS_fcntl, fd, F_SETFD, 0)
                                  : ::syscall(SYS_dup2, a.from, fd);
            if (r < 0) {
                fail_child(plan);
            }
        }
    }
    if (plan.cwd != nullptr && ::syscall(SYS_chdir, plan.cwd) < 0) {
        fail_child(plan);
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) < 0) {
        fail_child(plan);
    }
    unsigned long empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    fail_child(plan);
}

// The child's stack: one per thread, made on its first start and kept, so that a start maps
// and unmaps nothing.
constexpr std::size_t child_stack_bytes = 64 * 1024;

std::byte* child_stack_top() {
    thread_local std::unique_ptr<std::byte[]> stack;
    if (!stack) {
        stack = std::make_unique<std::byte[]>(child_stack_bytes);
    }
    // The stack grows down from a 16-byte boundary.
    auto top = reinterpret_cast<std::uintptr_t>(stack.get() + child_stack_bytes);
    return reinterpret_cast<std::byte*>(top & ~std::uintptr_t{15});
}

struct Started {
    pid_t pid;
    UniqueFd pidfd;
};

// Starts the program of `plan` in a child that shares our memory until its exec (we wait for
// that), with a pidfd on it from the start. Returns an errno value on failure; a child that
// failed before its program ran is reaped, so nothing stays behind.
std::expected<Started, int> start(Plan& plan) {
    // Every signal stays blocked until the child has put its dispositions back to the default.
    unsigned long all = ~0UL;
    unsigned long old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, sizeof all);
    int pidfd = -1;
    pid_t pid = ::clone(child_main, child_stack_top(),
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
    int code = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    if (pid < 0) {
        return std::unexpected(code);
    }
    if (plan.error != 0) {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return std::unexpected(plan.error);
    }
    // A pidfd is always made close-on-exec.
    return Started{pid, UniqueFd(pidfd)};
}

// Runs `program` with the environment exactly `env` (a later pair replaces an earlier one),
// after the stream actions of `stdio`, in `cwd`, as the leader of a new group (and session when
// asked), with no descriptor above 2 but its streams.
std::expected<Started, int> launch(std::string const& program, std::vector<std::string> const& args,
                                   Env const& env, std::optional<std::filesystem::path> const& cwd,
                                   bool new_session, StdioAction const (&stdio)[3]) {
    auto path = resolve(program, env);
    if (!path) {
        return std::unexpected(path.error());
    }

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

    Plan plan;
    plan.path = path->c_str();
    plan.argv = argv.pointers.data();
    plan.envp = envp.pointers.data();
    plan.cwd = cwd ? cwd->c_str() : nullptr;
    plan.new_session = new_session;
    for (int fd = 0; fd < 3; ++fd) {
        plan.stdio[fd] = stdio[fd];
    }
    return start(plan);
}

}  // namespace

std::expected<std::pair<Child, std::optional<Tree>>, ExecError> spawn_tree(
    net::any_io_executor executor, SpawnSpec spec) {
    StdioAction actions[3];
    std::optional<UniqueFd> ours[3];
    UniqueFd theirs[3];
    StdioMode const modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case StdioMode::Inherit:
                break;
            case StdioMode::Null:
                actions[fd] = {.kind = StdioAction::Kind::open, .path = "/dev/null"};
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
                actions[fd] = {.kind = StdioAction::Kind::dup, .from = theirs[fd].get()};
                break;
            }
        }
    }
    auto started = launch(spec.program, spec.args, spec.env, spec.cwd, spec.new_session, actions);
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
    StdioAction const actions[3] = {
        {.kind = StdioAction::Kind::open, .path = name},
        {.kind = StdioAction::Kind::dup, .from = 0},
        {.kind = StdioAction::Kind::dup, .from = 0},
    };
    auto started = launch(spec.program, spec.args, env, spec.cwd, true, actions);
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

#include "exec/spawn.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "exec/detail/hold.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_exec {

namespace net = boost::asio;
using norvo_platform::UniqueFd;

namespace {

// The C arrays execve takes, pointing into strings this value owns.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;

    void finish() {
        pointers.reserve(owned.size() + 1);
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

// One step the child takes between its start and its program, in the order they were added.
struct Action {
    enum class Kind { open, dup2, chdir, close_from };
    Kind kind;
    int fd = -1;      // the descriptor opened, the source of a dup2, the first one closed
    int target = -1;  // the target of a dup2
    std::string path{};
    int flags = 0;
    char const* c_path = nullptr;  // `path`'s text, set once no action moves any more
};

// What the child does before its exec: its signal state, its group, its descriptors and folder.
// Everything is made before the clone, since the child shares our memory and must not allocate.
// It stays in place until the child has left our memory (see `Launch`).
struct Plan {
    bool new_session = false;
    int program_fd = -1;     // run by execveat when set, else `path` by execve
    int cgroup_procs = -1;   // the child writes itself into this cgroup before anything else
    bool subreaper = false;  // the child keeps its orphans below itself
    std::vector<Action> actions{};
    std::string resolved{};
    CStrings argv{};
    CStrings envp{};
    // What the child reads: the actions as an array, set just before the clone.
    Action const* steps = nullptr;
    std::size_t step_count = 0;
    char const* path = nullptr;
    char* const* argv_array = nullptr;
    char* const* envp_array = nullptr;
    // Set by a child whose step or exec failed, before it exits; read once it left our memory.
    int error = 0;
    // Nonzero until the child leaves our memory, by its exec or its exit: the kernel then clears
    // it and wakes its futex (CLONE_CHILD_CLEARTID).
    alignas(4) pid_t in_our_memory = 0;

    // Three streams, a folder and the closing of the rest: room for all without a move.
    explicit Plan(bool session) : new_session(session) { actions.reserve(5); }

    void open(int fd, std::string path_text, int open_flags) {
        actions.push_back({.kind = Action::Kind::open,
                           .fd = fd,
                           .path = std::move(path_text),
                           .flags = open_flags});
    }

    void dup2(int from, int to) {
        actions.push_back({.kind = Action::Kind::dup2, .fd = from, .target = to});
    }

    void chdir(std::string dir) {
        actions.push_back({.kind = Action::Kind::chdir, .path = std::move(dir)});
    }

    void close_from(int first) {
        actions.push_back({.kind = Action::Kind::close_from, .fd = first});
    }
};

// The kernel's own sigaction record, for the raw system call.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

constexpr long kernel_sigset_size = sizeof(std::uint64_t);
// The C library's two signals of its own: it keeps them ignored in a child it starts.
constexpr int library_signal_first = 32;
constexpr int library_signal_last = 33;
constexpr int last_signal = 64;

// A system call that returns -errno on failure. The child shares the parent thread's
// thread-local block while both run, so it must not write the library's errno.
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline long raw(
    long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
#error "raw system calls are written for x86-64 and AArch64 only"
#endif
}

// Runs in the child, on a stack of our own and in our memory, while the parent thread goes on:
// only raw system calls, since the sanitizers' wrappers of the library calls would act on the
// parent's state, and no stack guard, whose value lies in the parent thread's thread-local
// block. Never returns.
[[gnu::noinline, gnu::no_stack_protector, gnu::no_sanitize("address", "undefined")]] int child_main(
    void* arg) {
    auto& plan = *static_cast<Plan*>(arg);
    // Every handler goes: one left in place would run on our memory.
    KernelSigaction action{};
    for (int s = 1; s <= last_signal; ++s) {
        if (s == SIGKILL || s == SIGSTOP) {
            continue;
        }
        bool library = s >= library_signal_first && s <= library_signal_last;
        action.handler = library ? SIG_IGN : SIG_DFL;
        raw(SYS_rt_sigaction, s, reinterpret_cast<long>(&action), 0, kernel_sigset_size);
    }
    // Into its tree's cgroup first, so that nothing it starts is ever outside it.
    if (plan.cgroup_procs >= 0) {
        long moved = raw(SYS_write, plan.cgroup_procs, reinterpret_cast<long>("0"), 1);
        if (moved < 0) {
            plan.error = static_cast<int>(-moved);
            raw(SYS_exit_group, 127);
        }
    }
    if (plan.subreaper) {
        long marked = raw(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
        if (marked < 0) {
            plan.error = static_cast<int>(-marked);
            raw(SYS_exit_group, 127);
        }
    }
    long grouped = plan.new_session ? raw(SYS_setsid) : raw(SYS_setpgid, 0, 0);
    if (grouped < 0) {
        plan.error = static_cast<int>(-grouped);
        raw(SYS_exit_group, 127);
    }
    for (std::size_t i = 0; i < plan.step_count; ++i) {
        Action const& a = plan.steps[i];
        long r = 0;
        switch (a.kind) {
            case Action::Kind::open: {
                raw(SYS_close, a.fd);
                long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(a.c_path), a.flags, 0);
                if (fd >= 0 && fd != a.fd) {
                    r = raw(SYS_dup3, fd, a.fd, 0);
                    if (r >= 0) {
                        r = raw(SYS_close, fd);
                    }
                } else {
                    r = fd;
                }
                break;
            }
            case Action::Kind::dup2:
                if (a.fd == a.target) {
                    // The same descriptor: it only loses its close-on-exec mark.
                    r = raw(SYS_fcntl, a.fd, F_GETFD);
                    if (r >= 0) {
                        r = raw(SYS_fcntl, a.fd, F_SETFD, r & ~FD_CLOEXEC);
                    }
                } else {
                    r = raw(SYS_dup3, a.fd, a.target, 0);
                }
                break;
            case Action::Kind::chdir:
                r = raw(SYS_chdir, reinterpret_cast<long>(a.c_path));
                break;
            case Action::Kind::close_from:
                // The program's descriptor stays, marked to close at the exec.
                if (plan.program_fd >= a.fd) {
                    if (plan.program_fd > a.fd) {
                        r = raw(SYS_close_range, a.fd, plan.program_fd - 1, 0);
                    }
                    if (r >= 0) {
                        r = raw(SYS_fcntl, plan.program_fd, F_SETFD, FD_CLOEXEC);
                    }
                    if (r >= 0) {
                        r = raw(SYS_close_range, plan.program_fd + 1, ~0U, 0);
                    }
                } else {
                    r = raw(SYS_close_range, a.fd, ~0U, 0);
                }
                break;
        }
        if (r < 0) {
            plan.error = static_cast<int>(-r);
            raw(SYS_exit_group, 127);
        }
    }
    std::uint64_t empty = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, kernel_sigset_size);
    long failed =
        plan.program_fd >= 0
            ? raw(SYS_execveat, plan.program_fd, reinterpret_cast<long>(""),
                  reinterpret_cast<long>(plan.argv_array), reinterpret_cast<long>(plan.envp_array),
                  AT_EMPTY_PATH)
            : raw(SYS_execve, reinterpret_cast<long>(plan.path),
                  reinterpret_cast<long>(plan.argv_array), reinterpret_cast<long>(plan.envp_array));
    plan.error = static_cast<int>(-failed);
    raw(SYS_exit_group, 127);
    return 127;
}

// Waits until `word` is zero.
void wait_cleared(pid_t& word) {
    std::atomic_ref<pid_t> cell(word);
    for (pid_t v = cell.load(std::memory_order_acquire); v != 0;
         v = cell.load(std::memory_order_acquire)) {
        ::syscall(SYS_futex, &word, FUTEX_WAIT, v, nullptr, nullptr, 0);
    }
}

constexpr std::size_t child_stack_size = 64 * 1024;

// A child's plan and stack, in our memory while the child runs to its exec beside us. They go
// only once the child left that memory.
class Launch final : public detail::Launching {
public:
    explicit Launch(bool session)
        : plan(session), stack_(std::make_unique_for_overwrite<std::byte[]>(child_stack_size)) {}

    Launch(Launch const&) = delete;
    Launch& operator=(Launch const&) = delete;

    ~Launch() override { (void)settle(); }

    int settle() override {
        wait_cleared(plan.in_our_memory);
        return plan.error;
    }

    // The top of the stack, which grows down and which the ABI wants 16-byte aligned.
    std::byte* stack_top() {
        auto end = reinterpret_cast<std::uintptr_t>(stack_.get() + child_stack_size);
        return reinterpret_cast<std::byte*>(end & ~std::uintptr_t{15});
    }

    Plan plan;

private:
    std::unique_ptr<std::byte[]> stack_;
};

struct Started {
    pid_t pid;
    UniqueFd pidfd;
};

// Starts `program` with the environment exactly `env` (a later pair replaces an earlier one)
// and returns the child with a pidfd on it, made by the clone itself, before the child reached
// its exec. Returns an errno value when the child could not be made.
// With `program_fd`, the open file runs and `program` is only its argv[0].
std::expected<Started, int> launch(std::string const& program, std::vector<std::string> const& args,
                                   Env const& env, std::optional<std::filesystem::path> const& cwd,
                                   Launch& launching, detail::Held* held,
                                   std::optional<int> program_fd = std::nullopt) {
    Plan& plan = launching.plan;
    if (held != nullptr) {
        plan.cgroup_procs = held->procs ? held->procs.get() : -1;
        plan.subreaper = held->subreaper;
    }
    if (program_fd) {
        // The streams are set up on 0 to 2 before the exec and would replace it there.
        if (*program_fd <= 2) {
            return std::unexpected(EBADF);
        }
        plan.program_fd = *program_fd;
    } else {
        auto path = resolve(program, env);
        if (!path) {
            return std::unexpected(path.error());
        }
        plan.resolved = std::move(*path);
    }
    if (cwd) {
        plan.chdir(cwd->native());
    }
    plan.close_from(3);

    CStrings& argv = plan.argv;
    argv.owned.reserve(args.size() + 1);
    argv.owned.push_back(program);
    argv.owned.insert(argv.owned.end(), args.begin(), args.end());
    argv.finish();

    CStrings& envp = plan.envp;
    envp.owned.reserve(env.size());
    for (std::size_t i = 0; i < env.size(); ++i) {
        bool replaced = false;
        for (std::size_t j = i + 1; j < env.size(); ++j) {
            if (env[j].first == env[i].first) {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            auto const& [name, value] = env[i];
            auto& pair = envp.owned.emplace_back();
            pair.reserve(name.size() + 1 + value.size());
            pair.append(name).append(1, '=').append(value);
        }
    }
    envp.finish();

    for (auto& a : plan.actions) {
        a.c_path = a.path.c_str();
    }
    plan.steps = plan.actions.data();
    plan.step_count = plan.actions.size();
    plan.path = plan.resolved.c_str();
    plan.argv_array = argv.pointers.data();
    plan.envp_array = envp.pointers.data();
    plan.error = 0;
    plan.in_our_memory = 1;

    // No handler of ours may run in the child before it reset them all; the library's own
    // signals are blocked too, which only the raw call can do.
    std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t old = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kernel_sigset_size);
    int pidfd = -1;
    pid_t pid = -1;
    int clone_error = 0;
    {
        // The child is registered as ours before any scan for orphans could take it for one.
        auto starting = detail::start_lock();
        // No CLONE_VFORK: this thread goes on while the child runs to its exec, and the kernel
        // clears `in_our_memory` once the child no longer uses our memory.
        pid = ::clone(child_main, launching.stack_top(),
                      CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID | SIGCHLD, &plan, &pidfd,
                      nullptr, &plan.in_our_memory);
        clone_error = errno;
        if (pid > 0) {
            detail::started(held, pid);
        }
    }
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kernel_sigset_size);
    if (pid < 0) {
        plan.in_our_memory = 0;
        return std::unexpected(clone_error);
    }
    // A pidfd is always made close-on-exec.
    return Started{pid, UniqueFd(pidfd)};
}

}  // namespace

std::expected<std::pair<Child, std::optional<Tree>>, ExecError> spawn_tree(
    net::any_io_executor executor, SpawnSpec spec) {
    auto launching = std::make_unique<Launch>(spec.new_session);
    Plan& a = launching->plan;
    std::optional<UniqueFd> ours[3];
    UniqueFd theirs[3];
    StdioMode const modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case StdioMode::Inherit:
                break;
            case StdioMode::Null:
                a.open(fd, "/dev/null", O_RDWR);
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
                a.dup2(theirs[fd].get(), fd);
                break;
            }
        }
    }
    auto held = detail::prepare_hold();
    auto started = launch(spec.program, spec.args, spec.env, spec.cwd, *launching, held.get(),
                          spec.program_fd);
    for (auto& fd : theirs) {
        fd.reset();
    }
    if (!started) {
        return std::unexpected(ExecError::io(started.error()));
    }
    // Our ends are made ready while the child runs to its exec.
    pid_t pid = started->pid;
    Child child(executor, pid, std::move(started->pidfd), std::move(ours[0]), std::move(ours[1]),
                std::move(ours[2]), spec.kill_on_drop, std::move(launching));
    child.root()->held = std::move(held);
    if (spec.wait_for_program) {
        if (int error = child.settle_start(); error != 0) {
            return std::unexpected(ExecError::io(error));
        }
    }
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
    auto launching = std::make_unique<Launch>(true);
    Plan& a = launching->plan;
    a.open(0, name, O_RDWR);
    a.dup2(0, 1);
    a.dup2(0, 2);
    auto held = detail::prepare_hold();
    auto started = launch(spec.program, spec.args, env, spec.cwd, *launching, held.get());
    if (!started) {
        return std::unexpected(ExecError::pty(os_error_text(started.error())));
    }
    pid_t pid = started->pid;
    Child child(executor, pid, std::move(started->pidfd), std::nullopt, std::nullopt, std::nullopt,
                false, std::move(launching));
    child.root()->held = std::move(held);
    if (int error = child.settle_start(); error != 0) {
        return std::unexpected(ExecError::pty(os_error_text(error)));
    }
    // Our copy of the slave goes once the child opened its own.
    slave.reset();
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

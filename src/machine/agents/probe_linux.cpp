#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/utf8.hpp"
#include "machine/agents/probe.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::agents {

namespace {

constexpr std::string_view target = "norvo_machine::agents";

using Clock = std::chrono::steady_clock;

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

// Starts the shell as the leader of a new session, so that `-i` finds no terminal to take and
// the kill at the limit reaches everything that stayed in its group.
std::optional<Spawned> spawn_shell(ProbeOptions const& o, std::string const& script,
                                   std::string& error) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> args{o.shell, "-l", "-i", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (auto const& [k, v] : o.env) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, o.shell.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        error = std::strerror(rc);
        return std::nullopt;
    }
    return Spawned{pid, pipe_fds[0]};
}

// Takes what the pipe holds now; false at its end or on a read error.
bool drain(int fd, std::string& out, std::size_t max_bytes) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            auto room = max_bytes - std::min(max_bytes, out.size());
            out.append(buf, std::min(static_cast<std::size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

ProbeOptions ProbeOptions::defaults() {
    ProbeOptions o;
    o.shell = login_shell([](std::string_view name) { return norvo_platform::sys::getenv(name); });
    o.env = norvo_exec::childenv::base();
    return o;
}

std::optional<std::string> account_shell() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_shell) {
        return std::nullopt;
    }
    return std::string(found->pw_shell);
}

std::string login_shell(norvo_platform::EnvLookup const& env,
                        std::function<std::optional<std::string>()> const& passwd) {
    auto usable = [](std::optional<std::string> const& s) {
        return s && !s->empty() && s->front() == '/' && norvo_base::utf8::is_valid(*s);
    };
    if (auto shell = env("SHELL"); usable(shell)) {
        return *shell;
    }
    if (auto shell = passwd ? passwd() : std::nullopt; usable(shell)) {
        return *shell;
    }
    return "/bin/sh";
}

std::optional<Probe> shell_probe(ProbeOptions const& options) {
    // zsh's ZDOTDIR too, which moves the start-up files the write floor keeps: the shell prints
    // it as one more variable of the probe, ahead of the catalogue's.
    std::string script = "echo __norvo_probe_begin; echo \"__norvo_env_ZDOTDIR=$ZDOTDIR\"; " +
                         norvo_agent_catalog::installed::probe_line(norvo_agent_catalog::PRESETS);
    std::string error;
    auto child = spawn_shell(options, script, error);
    if (!child) {
        NORVO_DEBUG(target, "the login shell did not start", {"error", error});
        return std::nullopt;
    }
    norvo_platform::UniqueFd out(child->out);
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    auto const started = Clock::now();
    std::string text;
    bool open = true;
    bool exited = false;
    for (;;) {
        if (!exited) {
            int status = 0;
            pid_t r = ::waitpid(child->pid, &status, WNOHANG);
            if (r == child->pid) {
                exited = true;
            } else if (r < 0 && errno != EINTR) {
                break;
            }
        }
        if (open) {
            open = drain(out.get(), text, options.max_bytes);
        }
        if (exited && !open) {
            break;
        }
        if (Clock::now() - started >= options.limit) {
            break;
        }
        pollfd p{out.get(), POLLIN, 0};
        ::poll(&p, open ? 1 : 0, 20);
    }
    if (!exited) {
        NORVO_DEBUG(target, "the login shell did not finish in time; stopped");
        ::kill(-child->pid, SIGKILL);
        int status = 0;
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (open) {
        // The shell is gone but something it started still holds the pipe; its group goes too.
        ::kill(-child->pid, SIGKILL);
    }
    if (open) {
        drain(out.get(), text, options.max_bytes);
    }
    if (!norvo_base::utf8::is_valid(text)) {
        text.clear();
    }
    return norvo_agent_catalog::installed::read_probe(text);
}

}  // namespace norvo_machine::agents

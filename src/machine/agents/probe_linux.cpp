#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/utf8.hpp"
#include "exec/spawn.hpp"
#include "machine/agents/probe.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::agents {

namespace {

constexpr std::string_view target = "norvo_machine::agents";

using Clock = std::chrono::steady_clock;

// The shell as the leader of a new session, so that `-i` finds no terminal to take, held as a
// whole tree: the end of the probe ends everything the start-up files left running.
norvo_exec::SpawnSpec shell_spec(ProbeOptions const& o, std::string const& script) {
    norvo_exec::SpawnSpec spec;
    spec.program = o.shell;
    spec.args = {"-l", "-i", "-c", script};
    spec.env = o.env;
    spec.cwd = std::filesystem::path("/");
    spec.new_session = true;
    spec.kill_on_drop = true;
    spec.stdin_mode = norvo_exec::StdioMode::Null;
    spec.stdout_mode = norvo_exec::StdioMode::Piped;
    spec.stderr_mode = norvo_exec::StdioMode::Null;
    return spec;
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
    // Its own context only carries the child's descriptors: nothing here waits on it.
    boost::asio::io_context io;
    auto started = norvo_exec::spawn_tree(io.get_executor(), shell_spec(options, script));
    if (!started || !started->first.id()) {
        NORVO_DEBUG(target, "the login shell did not start",
                    {"error", started ? std::string("no process") : started.error().message()});
        return std::nullopt;
    }
    auto& child = started->first;
    auto& tree = started->second;
    auto piped = child.take_stdout_fd();
    if (!piped) {
        return std::nullopt;
    }
    norvo_platform::UniqueFd out = std::move(*piped);
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    auto const started_at = Clock::now();
    std::string text;
    bool open = true;
    bool exited = false;
    for (;;) {
        if (!exited) {
            if (auto waited = child.try_wait()) {
                if (!*waited) {
                    break;
                }
                exited = true;
            }
        }
        if (open) {
            open = drain(out.get(), text, options.max_bytes);
        }
        if (exited && !open) {
            break;
        }
        if (Clock::now() - started_at >= options.limit) {
            break;
        }
        pollfd p{out.get(), POLLIN, 0};
        ::poll(&p, open ? 1 : 0, 20);
    }
    if (!exited) {
        NORVO_DEBUG(target, "the login shell did not finish in time; stopped");
    }
    // Whatever the shell left (a daemon its start-up files started, one holding the pipe) ends
    // with the probe.
    if (tree) {
        (void)tree->signal(norvo_exec::Signal::Kill);
    } else {
        (void)child.start_kill();
    }
    if (!exited) {
        for (int i = 0; i < 1000 && !child.try_wait(); ++i) {
            ::poll(nullptr, 0, 5);
        }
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

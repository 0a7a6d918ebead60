#include "machine/tools/proc/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sys_host.hpp"
#include "platform/sys_pidfd.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::tools::proc {

namespace sys = norvo_platform::sys;
namespace net = boost::asio;
using norvo_platform::proc::ProcFs;
using norvo_tools::ErrorCode;

namespace {

ToolError no_observed(std::uint64_t pid) {
    return ToolError{ErrorCode::not_found,
                     fmt::format("no observed process {}; nothing was sent", pid)};
}

}  // namespace

int signal_number(KillSignal s) {
    switch (s) {
        case KillSignal::term:
            return SIGTERM;
        case KillSignal::int_:
            return SIGINT;
        case KillSignal::hup:
            return SIGHUP;
        case KillSignal::kill:
            return SIGKILL;
    }
    return SIGTERM;
}

std::expected<std::uint64_t, ToolError> checked_start(ProcFs const& table, std::uint32_t pid,
                                                      Self self,
                                                      std::optional<std::uint64_t> expected) {
    if (!table.pids()) {
        return std::unexpected(ToolError{ErrorCode::failed, "Process observation is unavailable."});
    }
    auto target = table.process(pid, {.cmdline = false, .cwd = false});
    if (!target) {
        return std::unexpected(no_observed(pid));
    }
    if (!target->uids) {
        return std::unexpected(ToolError{
            ErrorCode::denied,
            fmt::format("process {} ownership could not be verified; nothing was sent", pid)});
    }
    if (!picture::owned_by(*target->uids, self.euid)) {
        return std::unexpected(
            ToolError{ErrorCode::denied,
                      fmt::format("process {} belongs to another user; nothing was sent", pid)});
    }
    if (target->stat.start_ticks == 0) {
        return std::unexpected(
            ToolError{ErrorCode::denied,
                      fmt::format("process {} start time is unavailable; nothing was sent", pid)});
    }
    if (expected && *expected != target->stat.start_ticks) {
        return std::unexpected(ToolError{
            ErrorCode::not_found,
            fmt::format("process {} has a different reported start time; nothing was sent", pid)});
    }
    return target->stat.start_ticks;
}

bool is_zombie(ProcFs const& table, std::uint32_t pid) {
    auto p = table.process(pid, {.cmdline = false, .cwd = false});
    return p && p->stat.state == 'Z';
}

ToolError stop_error(std::uint32_t pid, int error) {
    ErrorCode code = ErrorCode::failed;
    std::string text;
    switch (error) {
        case ESRCH:
            code = ErrorCode::not_found;
            text = "no such process";
            break;
        case EPERM:
            code = ErrorCode::denied;
            text = "not allowed to signal that process";
            break;
        case EINVAL:
            code = ErrorCode::bad_args;
            text = "not a process id";
            break;
        default:
            text = std::strerror(error);
            break;
    }
    return ToolError{code, fmt::format("process {}: {}; nothing was sent", pid, text)};
}

std::expected<UniqueFd, ToolError> signal_checked(ProcFs const& table, std::uint64_t pid,
                                                  KillSignal signal, Self self) {
    if (pid < 2 || pid == self.pid) {
        return std::unexpected(
            ToolError{ErrorCode::denied, fmt::format("pid {} is not one tools may stop", pid)});
    }
    // A value past the largest pid is never cast: kill(2) must not see 0, -1 or a group.
    if (pid > 0x7FFFFFFF) {
        return std::unexpected(no_observed(pid));
    }
    auto id = static_cast<std::uint32_t>(pid);
    auto first = checked_start(table, id, self, std::nullopt);
    if (!first) {
        return std::unexpected(first.error());
    }
    // The descriptor pins the process that the first reading saw; the second reading then
    // proves that the pid still names it.
    auto pidfd = sys::pidfd_open(static_cast<pid_t>(id));
    if (!pidfd) {
        return std::unexpected(pidfd.error().code == ESRCH ? no_observed(pid)
                                                           : stop_error(id, pidfd.error().code));
    }
    auto second = checked_start(table, id, self, *first);
    if (!second) {
        return std::unexpected(second.error());
    }
    int sent = sys::pidfd_send_signal(pidfd->get(), signal_number(signal));
    if (sent == ESRCH) {
        return std::unexpected(no_observed(pid));
    }
    if (sent != 0) {
        return std::unexpected(stop_error(id, sent));
    }
    return std::move(*pidfd);
}

bool exited(int pidfd, ProcFs const& table, std::uint32_t pid) {
    return sys::pidfd_send_signal(pidfd, 0) == ESRCH || is_zombie(table, pid);
}

net::awaitable<std::expected<ProcKillOut, ToolError>> proc_kill(ProcKill args, ProcFs table,
                                                                Self self) {
    auto signal = args.signal.value_or(KillSignal::term);
    auto pidfd = signal_checked(table, args.pid, signal, self);
    if (!pidfd) {
        co_return std::unexpected(pidfd.error());
    }
    auto pidfd_value = std::move(*pidfd);
    bool gone = co_await await_exit(pidfd_value, table, args.pid, args.wait_secs);
    co_return ProcKillOut{args.pid, signal, gone};
}

net::awaitable<bool> await_exit(UniqueFd const& pidfd, ProcFs const& table, std::uint32_t pid,
                                std::optional<std::uint64_t> wait_secs) {
    auto wait =
        std::chrono::seconds(std::min(wait_secs.value_or(default_wait_secs), longest_wait_secs));
    auto until = std::chrono::steady_clock::now() + wait;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        if (exited(pidfd.get(), table, pid)) {
            co_return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            co_return false;
        }
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds{100}));
        co_await timer.async_wait(net::use_awaitable);
    }
}

std::optional<std::set<std::string>> open_files(exec::SpillFolder const& folder,
                                                ProcFs const& table) {
    auto dir = folder.open_private();
    if (!dir) {
        return std::nullopt;
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    auto name =
        fmt::format("norvo-open-files-{}-{}", sys::getpid(), nanos < 0 ? 0 : nanos % 1'000'000'000);
    auto canary = sys::openat(dir->get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!canary) {
        return std::nullopt;
    }
    std::optional<std::set<std::string>> out;
    if (auto canonical = sys::realpath(folder.private_path() / name)) {
        std::set<std::string> paths;
        for (auto& target : table.open_file_targets()) {
            if (target.starts_with('/')) {
                paths.insert(std::move(target));
            }
        }
        if (paths.contains(canonical->native())) {
            out = std::move(paths);
        }
    }
    canary->reset();
    (void)sys::unlinkat(dir->get(), name);
    return out;
}

}  // namespace norvo_machine::tools::proc

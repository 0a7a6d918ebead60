#include "app/shell/ownership.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/shell/line_io.hpp"
#include "platform/sys.hpp"
#include "platform/sys_pidfd.hpp"

namespace norvo_app::shell {

namespace sys = norvo_platform::sys;
using norvo_lifecycle::AcquireErrorKind;
using norvo_lifecycle::InstanceLock;
using norvo_lifecycle::LockMetadata;

std::optional<std::string> executable_fingerprint(std::filesystem::path const& path) {
    auto st = sys::stat(path);
    if (!st || st->st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return fmt::format("{}:{}:{}", st->st_size, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
}

LockMetadata own_record(std::uint32_t pid, std::filesystem::path const& config, bool isolated,
                        std::optional<std::filesystem::path> executable) {
    LockMetadata m;
    m.component = "gui";
    m.pid = pid;
    m.endpoint = config / "app.sock";
    m.config_dir = config;
    m.profile = isolated ? "isolated" : "production";
    if (executable) {
        m.executable_fingerprint = executable_fingerprint(*executable);
    }
    m.executable = std::move(executable);
    return m;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) {
        s.remove_suffix(1);
    }
    return s;
}

// Equal component by component: "/a//b" and "/a/b" name the same path.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::filesystem::path endpoint_of(std::optional<LockMetadata> const& holder,
                                  LockMetadata const& own) {
    if (holder && holder->endpoint) {
        return *holder->endpoint;
    }
    return own.endpoint.value_or(std::filesystem::path("app.sock"));
}

bool qualifies_for_hand_over(std::optional<LockMetadata> const& holder, LockMetadata const& own) {
    if (!holder || holder->component != own.component || !holder->executable || !own.executable ||
        !same_path(*holder->executable, *own.executable)) {
        return false;
    }
    return !holder->executable_fingerprint || !own.executable_fingerprint ||
           *holder->executable_fingerprint != *own.executable_fingerprint;
}

}  // namespace

bool tell_running(std::filesystem::path const& path, std::string_view line) {
    auto fd = line_io::connect(path);
    if (!fd) {
        return false;
    }
    (void)line_io::set_receive_timeout(fd->get(), std::chrono::seconds(2));
    if (!line_io::write(fd->get(), fmt::format("{}\n", line))) {
        return false;
    }
    auto answer = line_io::read_line(fd->get(), 8192);
    return answer && trim(*answer) == "ok";
}

std::expected<std::optional<InstanceLock>, norvo_lifecycle::AcquireError> wait_for_gui_lock(
    std::filesystem::path const& path, LockMetadata const& own, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto lock = InstanceLock::try_acquire(path, own);
        if (lock) {
            return std::optional<InstanceLock>(std::move(*lock));
        }
        if (lock.error().kind != AcquireErrorKind::busy) {
            return std::unexpected(std::move(lock).error());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::optional<InstanceLock>{};
        }
        // sleep_for resumes after a signal until the whole time passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool signal_owner(LockMetadata const& holder, LockMetadata const& own, int signal) {
    if (holder.component != own.component || holder.pid == own.pid || holder.pid == 0 ||
        holder.pid > static_cast<std::uint32_t>(INT_MAX) || !holder.executable || !own.executable ||
        !same_path(*holder.executable, *own.executable) || !holder.executable_fingerprint ||
        !own.executable_fingerprint ||
        *holder.executable_fingerprint == *own.executable_fingerprint) {
        return false;
    }
    auto const pid = static_cast<pid_t>(holder.pid);
    auto pidfd = sys::pidfd_open(pid);
    if (!pidfd) {
        return false;
    }
    auto dir = sys::open(fmt::format("/proc/{}", pid), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return false;
    }
    auto exe = process_executable(dir->get());
    // The process descriptor was taken before the folder was read: while it still names a live
    // process, the pid was not given to another one in between.
    if (!exe || !same_path(*exe, *holder.executable) || sys::pidfd_send_signal(pidfd->get(), 0)) {
        return false;
    }
    return sys::pidfd_send_signal(pidfd->get(), signal) == 0;
}

namespace {

void say(std::string_view line) { std::cerr << line << '\n' << std::flush; }

// The holder gets the greeting; its answer does not matter.
Ownership greet_and_leave(std::optional<LockMetadata> const& holder, LockMetadata const& own,
                          std::string_view greeting, bool message) {
    (void)tell_running(endpoint_of(holder, own), greeting);
    if (message) {
        say("norvo-app: already running");
    }
    return Ownership{std::nullopt, 0};
}

Ownership io_failure(norvo_lifecycle::AcquireError const& e) {
    say(fmt::format("norvo-app: cannot acquire GUI ownership: {}", e.message()));
    return Ownership{std::nullopt, 1};
}

// Taken: a copy that answers on our own app.sock still wins (its lock may live elsewhere).
Ownership taken(InstanceLock lock, LockMetadata const& own, std::string_view greeting) {
    if (own.endpoint && tell_running(*own.endpoint, greeting)) {
        say("norvo-app: already running");
        return Ownership{std::nullopt, 0};
    }
    return Ownership{std::move(lock), 0};
}

void ask_to_replace(std::filesystem::path const& endpoint, std::chrono::milliseconds wait) {
    auto fd = line_io::connect(endpoint);
    if (!fd) {
        return;
    }
    (void)line_io::set_receive_timeout(fd->get(), wait);
    if (line_io::write(fd->get(), "replace\n")) {
        (void)line_io::read_line(fd->get(), 8192);
    }
}

}  // namespace

Ownership take_ownership(std::filesystem::path const& lock_path, LockMetadata const& own,
                         std::string_view greeting, HandOverTimes const& times) {
    auto first = InstanceLock::try_acquire(lock_path, own);
    if (first) {
        return taken(std::move(*first), own, greeting);
    }
    if (first.error().kind != AcquireErrorKind::busy) {
        return io_failure(first.error());
    }
    auto const holder = first.error().holder;
    if (!qualifies_for_hand_over(holder, own)) {
        return greet_and_leave(holder, own, greeting, true);
    }
    ask_to_replace(endpoint_of(holder, own), times.replace_answer);
    auto wait = [&](std::chrono::milliseconds t) { return wait_for_gui_lock(lock_path, own, t); };
    auto got = wait(times.after_replace);
    if (!got) {
        return io_failure(got.error());
    }
    if (*got) {
        return taken(std::move(**got), own, greeting);
    }
    // A holder that is ending lets go of the lock by itself, a moment later.
    auto wait_while_ending = [&]() -> std::optional<decltype(got)> {
        if (!norvo_lifecycle::holder_ending(*holder)) {
            return std::nullopt;
        }
        return wait(times.while_ending);
    };
    if (!signal_owner(*holder, own, SIGTERM)) {
        auto ended = wait_while_ending();
        if (!ended) {
            return greet_and_leave(holder, own, greeting, false);
        }
        got = std::move(*ended);
        if (!got) {
            return io_failure(got.error());
        }
        if (*got) {
            return taken(std::move(**got), own, greeting);
        }
        return greet_and_leave(holder, own, greeting, false);
    }
    got = wait(times.after_term);
    if (!got) {
        return io_failure(got.error());
    }
    if (*got) {
        return taken(std::move(**got), own, greeting);
    }
    (void)signal_owner(*holder, own, SIGKILL);
    got = wait(times.after_kill);
    if (got && !*got) {
        if (auto ended = wait_while_ending()) {
            got = std::move(*ended);
        }
    }
    if (!got) {
        return io_failure(got.error());
    }
    if (*got) {
        return taken(std::move(**got), own, greeting);
    }
    return greet_and_leave(holder, own, greeting, false);
}

}  // namespace norvo_app::shell

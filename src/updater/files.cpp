/*
 * Gives the updater's commands their launchd domain lookup, crash-durable file creation, a
 * liveness probe and a checked clock. A failed file, process or clock call comes back as text that
 * names the step and carries the system's own message. The functions share no state;
 * write_private_atomic ends in sync_directory, because a new name is sure to survive a crash only
 * once its folder is flushed too.
 */
#include "updater/files.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/proc_text.hpp"
#include "platform/sys.hpp"
#include "update/temporary_file.hpp"

namespace norvo_updater {

namespace sys = norvo_platform::sys;

std::uint32_t current_uid() { return static_cast<std::uint32_t>(sys::getuid()); }

std::optional<norvo_lifecycle::launchd::LaunchdScope> launchd_scope_of(
    norvo_update::OwnerKind kind, norvo_update::InstallationScope scope) {
    using norvo_update::InstallationScope;
    using norvo_update::OwnerKind;
    if (kind == OwnerKind::launch_agent && scope == InstallationScope::user) {
        return norvo_lifecycle::launchd::LaunchdScope::gui(current_uid());
    }
    if (kind == OwnerKind::launch_daemon && scope == InstallationScope::system) {
        return norvo_lifecycle::launchd::LaunchdScope::system();
    }
    return std::nullopt;
}

std::string display(std::filesystem::path const& path) {
    return norvo_base::utf8::lossy(path.native());
}

Outcome sync_directory(std::filesystem::path const& folder) {
    auto fd = sys::open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(
            fmt::format("open launch declaration directory: {}", fd.error().message()));
    }
    if (auto r = sys::fsync(fd->get()); !r) {
        return std::unexpected(
            fmt::format("sync launch declaration directory: {}", r.error().message()));
    }
    return {};
}

Outcome write_private_atomic(std::filesystem::path const& path, std::string_view bytes,
                             mode_t mode) {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    // lstat does not follow links, so a dangling symbolic link counts as present. An error other
    // than ENOENT, such as EACCES, refuses as well: the path is free only when the system says so.
    if (auto there = sys::lstat(path); there || there.error().code != ENOENT) {
        return fail(
            fmt::format("refusing to overwrite an existing launch declaration: {}", display(path)));
    }
    auto const folder = path.parent_path();
    // A bare name such as "job.plist" has an empty parent and stops here, before anything is
    // created.
    if (folder.empty()) {
        return fail(fmt::format("launch declaration has no parent directory: {}", display(path)));
    }
    auto made = norvo_update::create_temporary_beside(path, mode, norvo_update::real_file_system());
    if (!made) {
        return fail(fmt::format("create launch declaration temp file in {}: {}", display(folder),
                                made.error().message()));
    }
    auto const temporary = made->path;
    auto& fd = made->fd;
    // Failures from here on remove the temporary file first. The unlink's own result is dropped,
    // so the caller sees the error that mattered.
    auto drop = [&](std::string text) {
        (void)sys::unlink(temporary);
        return std::unexpected(std::move(text));
    };
    // A mode given to open is narrowed by the umask: 0644 under umask 077 becomes 0600. fchmod is
    // not, and it runs before any byte is written.
    if (auto r = sys::fchmod(fd.get(), mode); !r) {
        return drop(fmt::format("set launch declaration mode {}: {}", display(temporary),
                                r.error().message()));
    }
    if (auto r = sys::write_all(fd.get(), bytes); !r) {
        return drop(fmt::format("write launch declaration {}: {}", display(temporary),
                                r.error().message()));
    }
    // The contents must reach storage before the final name exists, or a crash could leave that
    // name on an empty or short file.
    if (auto r = sys::fsync(fd.get()); !r) {
        return drop(
            fmt::format("sync launch declaration {}: {}", display(temporary), r.error().message()));
    }
    fd.reset();
    // A link, unlike a rename, never replaces a file that appeared since the look above.
    if (auto r = sys::link(temporary, path); !r) {
        if (r.error().code == EEXIST) {
            return drop(fmt::format("refusing to overwrite an existing launch declaration: {}",
                                    display(path)));
        }
        return drop(
            fmt::format("install launch declaration {}: {}", display(path), r.error().message()));
    }
    (void)sys::unlink(temporary);
    // The file already has its final name here. An error from this flush does not mean that the
    // path is free, and a second call would be refused.
    return sync_directory(folder);
}

std::expected<bool, std::string> process_is_alive(std::uint32_t pid) {
    if (pid == 0) {
        return false;
    }
    auto text = sys::read_file(fmt::format("/proc/{}/stat", pid));
    if (!text) {
        // ENOENT comes from opening the entry of a process that is gone, ESRCH from reading it
        // when the process ends in between. Other errors leave the question open and are not taken
        // for death.
        if (text.error().code == ENOENT || text.error().code == ESRCH) {
            return false;
        }
        return std::unexpected(
            fmt::format("probe helper claimer pid {}: {}", pid, text.error().message()));
    }
    auto stat = norvo_platform::proc::parse_stat(*text);
    if (!stat) {
        return std::unexpected(
            fmt::format("probe helper claimer pid {}: unreadable /proc stat line", pid));
    }
    // A zombie has ended; only its parent's wait is missing. X is a process being torn down.
    return stat->state != 'Z' && stat->state != 'X';
}

std::expected<std::uint64_t, std::string> unix_now() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Without this test the cast below would turn -1 into 18446744073709551615, a time far in the
    // future.
    if (seconds < 0) {
        return std::unexpected(
            std::string("clock before Unix epoch: the time is before 1970-01-01"));
    }
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace norvo_updater

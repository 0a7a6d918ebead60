#include "lifecycle/instance_lock.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "platform/own_file.hpp"
#include "platform/sys_names.hpp"
#include "platform/sys_pidfd.hpp"

namespace norvo_lifecycle {

namespace sys = norvo_platform::sys;

namespace {

// Refuses to change a file that is not what a lock file must be. A root process is pointed at
// nothing else this way: the open does not follow a symbolic link, a hard link is refused, and
// the checks come before the mode or the content change.
sys::Result<void> check_lock_file(int fd, std::filesystem::path const& path) {
    auto st = NORVO_TRY(sys::fstat(fd));
    if (auto refusal = norvo_platform::refuse_own_file(st, path)) {
        return std::unexpected(sys::Error::from_errno(
            "lock file " + std::string(norvo_platform::refusal_text(*refusal)),
            norvo_platform::refusal_errno(*refusal), path.native()));
    }
    return {};
}

// Root making or meeting its own lock in a person's folder (sudo with --config-dir) gives it to
// the folder's owner, whose own runs could not open it otherwise. A file of anyone else was
// refused before this.
sys::Result<void> give_to_folder_owner(int fd, std::filesystem::path const& path) {
    if (sys::geteuid() != 0) {
        return {};
    }
    auto st = NORVO_TRY(sys::fstat(fd));
    if (st.st_uid != 0) {
        return {};
    }
    auto parent = path.parent_path();
    auto folder = NORVO_TRY(sys::stat(parent.empty() ? std::filesystem::path(".") : parent));
    if (folder.st_uid == 0) {
        return {};
    }
    return sys::fchown(fd, folder.st_uid, folder.st_gid);
}

bool paths_are_utf8(LockMetadata const& m) {
    for (auto const* p : {&m.endpoint, &m.config_dir, &m.executable}) {
        if (*p && !norvo_base::utf8::is_valid((*p)->native())) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<InstanceLock, AcquireError> InstanceLock::try_acquire(
    std::filesystem::path const& path, LockMetadata const& metadata) {
    auto io = [&](sys::Error e) {
        return std::unexpected(AcquireError::from_io(path, std::move(e)));
    };

    if (auto r = ensure_parent(path); !r) {
        return io(std::move(r).error());
    }
    auto file = sys::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (!file) {
        return io(std::move(file).error());
    }
    if (auto r = check_lock_file(file->get(), path); !r) {
        return io(std::move(r).error());
    }
    if (auto r = sys::fchmod(file->get(), 0600); !r) {
        return io(std::move(r).error());
    }
    if (auto r = give_to_folder_owner(file->get(), path); !r) {
        return io(std::move(r).error());
    }
    if (auto r = sys::flock(file->get(), LOCK_EX | LOCK_NB); !r) {
        if (r.error().code == EWOULDBLOCK) {
            // Read the holder's record through our own descriptor: it is the file we checked.
            std::optional<LockMetadata> holder;
            if (auto text = sys::read_all(file->get())) {
                holder = detail::parse_metadata(*text);
            }
            return std::unexpected(AcquireError::busy(path, std::move(holder)));
        }
        return io(std::move(r).error());
    }
    InstanceLock lock(path, std::move(*file));
    if (auto r = lock.write_metadata(metadata); !r) {
        return io(std::move(r).error());
    }
    return lock;
}

std::expected<InstanceLock, AcquireError> InstanceLock::try_acquire_past_ended_holder(
    std::filesystem::path const& path, LockMetadata const& metadata,
    std::chrono::milliseconds grace) {
    auto const deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto lock = try_acquire(path, metadata);
        if (lock || lock.error().kind != AcquireErrorKind::busy || !lock.error().holder ||
            !holder_ending(*lock.error().holder) || std::chrono::steady_clock::now() >= deadline) {
            return lock;
        }
        // sleep_for resumes after a signal until the whole time passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

sys::Result<void> InstanceLock::write_metadata(LockMetadata const& metadata) {
    if (!paths_are_utf8(metadata)) {
        return std::unexpected(
            sys::Error::from_errno("lock record: a path is not UTF-8", EILSEQ, path_.native()));
    }
    auto text = norvo_json::encode(metadata);
    text += '\n';
    auto written = [&]() -> sys::Result<void> {
        // Written over, then cut to its length: a file cut to nothing first gives its block
        // back, which on a file system that discards freed blocks takes a millisecond or more.
        NORVO_TRY(sys::lseek(file_.get(), 0, SEEK_SET));
        NORVO_TRY(sys::write_all(file_.get(), text));
        return sys::ftruncate(file_.get(), static_cast<off_t>(text.size()));
    }();
    // The calls on the descriptor know no path: name the lock file.
    if (!written && written.error().path.empty()) {
        written.error().path = path_.native();
    }
    return written;
}

std::optional<std::filesystem::path> process_executable(int proc_dirfd) {
    char buf[PATH_MAX];
    auto n = ::readlinkat(proc_dirfd, "exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return std::nullopt;
    }
    std::string_view text(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) {
        text.remove_suffix(deleted.size());
    }
    return std::filesystem::path(text);
}

bool holder_ending(LockMetadata const& holder) {
    if (holder.pid == 0 || holder.pid > static_cast<std::uint32_t>(INT_MAX)) {
        return false;
    }
    auto const pid = static_cast<pid_t>(holder.pid);
    auto pidfd = sys::pidfd_open(pid);
    if (!pidfd) {
        return pidfd.error().code == ESRCH;
    }
    auto dir = sys::open(fmt::format("/proc/{}", pid), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return true;
    }
    // The kernel drops a process's program with its memory, before it closes its descriptors.
    return !process_executable(dir->get());
}

sys::Result<void> ensure_parent(std::filesystem::path const& path) {
    auto parent = path.parent_path();
    // "lock" has the parent "" and "/" the parent "/": neither needs a folder.
    if (parent.empty() || parent == path) {
        return {};
    }
    auto before = sys::stat(parent);
    bool existed = before && S_ISDIR(before->st_mode);
    NORVO_TRY(sys::mkdir_all(parent, 0777));
    if (existed) {
        return {};
    }
    return sys::chmod(parent, 0700);
}

}  // namespace norvo_lifecycle

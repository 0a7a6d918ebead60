#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "lifecycle/acquire_error.hpp"
#include "lifecycle/lock_metadata.hpp"
#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_lifecycle {

/// An exclusive, non-blocking flock on a small file that names its holder. The lock belongs to
/// the open file: it lasts while this value lives and ends when it is destroyed or the process
/// ends. The file is never removed or emptied on release; it keeps the last holder's record.
class InstanceLock {
public:
    /// Creates the file's folder (see ensure_parent), opens or creates the file without
    /// following a symbolic link, refuses anything but a regular file with one link owned by this
    /// user or by the owner of its folder (see norvo_platform::refuse_own_file), sets
    /// its mode to 0600, takes the lock and writes `metadata` into it. Fails with busy (and the
    /// holder's record when it can be read) when another open file holds the lock, with io
    /// otherwise; nothing waits or retries.
    static std::expected<InstanceLock, AcquireError> try_acquire(std::filesystem::path const& path,
                                                                 LockMetadata const& metadata);

    /// As try_acquire, but a lock that is busy while its record's holder has ended (see
    /// holder_ending) is tried again for up to `grace`: what holds it then is a child the holder
    /// started, which lets the lock go when it runs its own program. A live holder, or a record
    /// without a pid, is busy at once.
    static std::expected<InstanceLock, AcquireError> try_acquire_past_ended_holder(
        std::filesystem::path const& path, LockMetadata const& metadata,
        std::chrono::milliseconds grace);

    /// Replaces the file's content with `metadata` as one compact JSON line. A path that is not
    /// UTF-8 cannot be written: that fails with EILSEQ before the file is touched. There is no
    /// flush to stable storage.
    norvo_platform::sys::Result<void> write_metadata(LockMetadata const& metadata);

    std::filesystem::path const& path() const { return path_; }

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;

private:
    InstanceLock(std::filesystem::path path, norvo_platform::UniqueFd file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    norvo_platform::UniqueFd file_;  // closing it releases the lock
};

/// True when the holder's process is ending or ended: no live process runs a program under its
/// pid.
bool holder_ending(LockMetadata const& holder);

/// The executable of a live process as /proc reports it, less a " (deleted)" the kernel adds
/// after the file was replaced.
std::optional<std::filesystem::path> process_executable(int proc_dirfd);

/// Creates the folder that holds `path` and its missing ancestors (mode 0777 less the umask).
/// A parent folder created here is tightened to 0700; one that existed keeps its mode. A path
/// without a parent folder succeeds at once.
norvo_platform::sys::Result<void> ensure_parent(std::filesystem::path const& path);

}  // namespace norvo_lifecycle

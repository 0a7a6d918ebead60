#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_keystore::file {

/// The system calls the file store makes, each one step that can fail. The base class makes the
/// real calls; tests derive from it to fail a chosen step.
class Syscalls {
public:
    template <class T>
    using Result = norvo_platform::sys::Result<T>;
    using Path = std::filesystem::path;

    virtual ~Syscalls() = default;

    /// Opens for reading without waiting (a FIFO opens at once) and without following a
    /// symbolic link.
    virtual Result<norvo_platform::UniqueFd> open_read(Path const& path) const;
    virtual Result<norvo_platform::UniqueFd> open_folder(Path const& path) const;
    /// Creates the file for writing only, failing when it exists.
    virtual Result<norvo_platform::UniqueFd> create_new(Path const& path, mode_t mode) const;
    virtual Result<struct stat> fstat(int fd) const;
    virtual Result<std::size_t> read(int fd, std::span<std::byte> buf) const;
    virtual Result<void> write_all(int fd, std::span<std::byte const> bytes) const;
    /// A flush to stable storage (F_FULLFSYNC where the system has it).
    virtual Result<void> full_fsync(int fd) const;
    virtual Result<void> mkdir_all(Path const& path, mode_t mode) const;
    virtual Result<void> link(Path const& from, Path const& to) const;
    virtual Result<void> rename(Path const& from, Path const& to) const;
    /// Renames only when `to` does not exist, in one step; EINVAL or ENOSYS where the file
    /// system cannot.
    virtual Result<void> rename_noreplace(Path const& from, Path const& to) const;
    virtual Result<void> fchown(int fd, uid_t owner, gid_t group) const;
    virtual Result<void> unlink(Path const& path) const;
};

/// The real system calls.
Syscalls const& real_syscalls();

}  // namespace norvo_keystore::file

#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_update {

/// The file-system calls the update library makes, each one step that can fail. The base class
/// makes the real calls; tests derive from it to fail a chosen step or stop after it.
class FileSystem {
public:
    template <class T>
    using Result = norvo_platform::sys::Result<T>;
    using Path = std::filesystem::path;
    using Fd = norvo_platform::UniqueFd;

    virtual ~FileSystem() = default;

    virtual Result<struct stat> stat(Path const& path) const;
    virtual Result<struct stat> lstat(Path const& path) const;
    /// Opens for reading; `flags` may add O_NOFOLLOW or O_NONBLOCK.
    virtual Result<Fd> open_read(Path const& path, int flags = 0) const;
    virtual Result<Fd> open_folder(Path const& path) const;
    /// Creates the file write-only with `mode` (before the mask), failing when anything, a
    /// link included, is there.
    virtual Result<Fd> create_new(Path const& path, mode_t mode) const;
    virtual Result<struct stat> fstat(int fd) const;
    virtual Result<std::size_t> read(int fd, std::span<std::byte> buf) const;
    virtual Result<void> write_all(int fd, std::span<std::byte const> bytes) const;
    /// A flush to stable storage (F_FULLFSYNC where the system has it).
    virtual Result<void> full_fsync(int fd) const;
    virtual Result<void> fchmod(int fd, mode_t mode) const;
    virtual Result<void> mkdir_all(Path const& path, mode_t mode) const;
    virtual Result<void> link(Path const& from, Path const& to) const;
    virtual Result<void> rename(Path const& from, Path const& to) const;
    /// A rename that fails with EEXIST when anything, a link included, is at `to`.
    virtual Result<void> rename_no_replace(Path const& from, Path const& to) const;
    virtual Result<void> unlink(Path const& path) const;
};

/// The real calls.
FileSystem const& real_file_system();

}  // namespace norvo_update

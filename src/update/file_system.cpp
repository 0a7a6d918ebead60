/*
 * Forwards each virtual call to the platform layer, adding open flags where an operation promises
 * more than a plain open. The no-replace rename alone goes straight to the kernel. The class holds
 * no state, so one shared instance serves all callers.
 */
#include "update/file_system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sys_sync.hpp"

namespace norvo_update {

namespace sys = norvo_platform::sys;

FileSystem::Result<struct stat> FileSystem::stat(Path const& path) const { return sys::stat(path); }

FileSystem::Result<struct stat> FileSystem::lstat(Path const& path) const {
    return sys::lstat(path);
}

FileSystem::Result<FileSystem::Fd> FileSystem::open_read(Path const& path, int flags) const {
    return sys::open(path, O_RDONLY | flags);
}

FileSystem::Result<FileSystem::Fd> FileSystem::open_folder(Path const& path) const {
    // An empty path, as `parent_path` gives for a bare name, means the working folder. O_DIRECTORY
    // makes the open fail on anything but a folder.
    return sys::open(path.empty() ? Path(".") : path, O_RDONLY | O_DIRECTORY);
}

FileSystem::Result<FileSystem::Fd> FileSystem::create_new(Path const& path, mode_t mode) const {
    return sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

FileSystem::Result<struct stat> FileSystem::fstat(int fd) const { return sys::fstat(fd); }

FileSystem::Result<std::size_t> FileSystem::read(int fd, std::span<std::byte> buf) const {
    return sys::read(fd, buf);
}

FileSystem::Result<void> FileSystem::write_all(int fd, std::span<std::byte const> bytes) const {
    return sys::write_all(fd, bytes);
}

FileSystem::Result<void> FileSystem::full_fsync(int fd) const { return sys::full_fsync(fd); }

FileSystem::Result<void> FileSystem::fchmod(int fd, mode_t mode) const {
    return sys::fchmod(fd, mode);
}

FileSystem::Result<void> FileSystem::mkdir_all(Path const& path, mode_t mode) const {
    return sys::mkdir_all(path, mode);
}

FileSystem::Result<void> FileSystem::link(Path const& from, Path const& to) const {
    return sys::link(from, to);
}

FileSystem::Result<void> FileSystem::rename(Path const& from, Path const& to) const {
    return sys::rename(from, to);
}

FileSystem::Result<void> FileSystem::rename_no_replace(Path const& from, Path const& to) const {
    // The kernel tests for the target and renames in one step, where a separate check would leave
    // a gap for another process to create it. AT_FDCWD resolves relative paths from the working
    // folder.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) !=
        0) {
        return std::unexpected(sys::Error::from_errno("rename", errno, from.string()));
    }
    return {};
}

FileSystem::Result<void> FileSystem::unlink(Path const& path) const { return sys::unlink(path); }

FileSystem const& real_file_system() {
    // Built on first use and kept until the program exits, so callers may hold its address.
    static FileSystem const real;
    return real;
}

}  // namespace norvo_update

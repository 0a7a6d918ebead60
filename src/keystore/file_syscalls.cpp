/*
 * Passes the file store's steps on to the platform layer's system call wrappers, adding only the
 * open flags and a default for an empty folder path. The class keeps no state and its calls are
 * virtual, so a derived class can fail one step and inherit the rest.
 */
#include "keystore/file_syscalls.hpp"

#include <fcntl.h>

#include "platform/sys_names.hpp"
#include "platform/sys_sync.hpp"

namespace norvo_keystore::file {

namespace sys = norvo_platform::sys;
using norvo_platform::UniqueFd;

Syscalls::Result<UniqueFd> Syscalls::open_read(Path const& path) const {
    // A FIFO put in a key's place must not hang the read, nor a link lead elsewhere.
    return sys::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

Syscalls::Result<UniqueFd> Syscalls::open_folder(Path const& path) const {
    // The parent path of a bare file name such as `key` is empty, and opening an empty path fails
    // with ENOENT, so the current folder stands in for it.
    return sys::open(path.empty() ? Path(".") : path, O_RDONLY | O_DIRECTORY);
}

Syscalls::Result<UniqueFd> Syscalls::create_new(Path const& path, mode_t mode) const {
    // O_EXCL makes an existing name fail with EEXIST, even a dangling symbolic link, so no present
    // file is opened or changed.
    return sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Syscalls::Result<struct stat> Syscalls::fstat(int fd) const { return sys::fstat(fd); }

Syscalls::Result<std::size_t> Syscalls::read(int fd, std::span<std::byte> buf) const {
    return sys::read(fd, buf);
}

Syscalls::Result<void> Syscalls::write_all(int fd, std::span<std::byte const> bytes) const {
    return sys::write_all(fd, bytes);
}

Syscalls::Result<void> Syscalls::full_fsync(int fd) const { return sys::full_fsync(fd); }

Syscalls::Result<void> Syscalls::mkdir_all(Path const& path, mode_t mode) const {
    return sys::mkdir_all(path, mode);
}

Syscalls::Result<void> Syscalls::link(Path const& from, Path const& to) const {
    return sys::link(from, to);
}

Syscalls::Result<void> Syscalls::rename(Path const& from, Path const& to) const {
    return sys::rename(from, to);
}

Syscalls::Result<void> Syscalls::rename_noreplace(Path const& from, Path const& to) const {
    return sys::rename_noreplace(from, to);
}

Syscalls::Result<void> Syscalls::fchown(int fd, uid_t owner, gid_t group) const {
    return sys::fchown(fd, owner, group);
}

Syscalls::Result<void> Syscalls::unlink(Path const& path) const { return sys::unlink(path); }

Syscalls const& real_syscalls() {
    // Built once on the first call, even when several threads make it together.
    static Syscalls const real;
    return real;
}

}  // namespace norvo_keystore::file

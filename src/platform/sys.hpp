#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

/// Thin wrappers over the system calls the programs make. Each names its call in its error,
/// retries EINTR where that is correct and opens descriptors with O_CLOEXEC.
namespace norvo_platform::sys {

struct Error {
    std::string call;    // "open", "flock", ...
    int code = 0;        // errno
    std::string path{};  // the file it concerned, when there was one

    /// "open /x/y: No such file or directory (os error 2)"
    std::string message() const;
    static Error from_errno(std::string_view call, int code, std::string_view path = {});
    /// from_errno as a failed result.
    static std::unexpected<Error> failure(std::string_view call, int code,
                                          std::filesystem::path const& path = {});
};

template <class T>
using Result = std::expected<T, Error>;

Result<UniqueFd> open(std::filesystem::path const& path, int flags, mode_t mode = 0);
Result<UniqueFd> openat(int dirfd, std::filesystem::path const& path, int flags, mode_t mode = 0);
Result<struct stat> fstat(int fd);
Result<struct stat> stat(std::filesystem::path const& path);
Result<struct stat> lstat(std::filesystem::path const& path);

/// What tells whether a path still names a file seen before, and how long that file is.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
};

/// The identity of `path` itself (a link there is not followed), as lstat gives it but asked
/// without the file's times: a look at the times makes the kernel give the file's next write
/// times of its own, changing the inode on every write instead of once a clock tick.
Result<FileIdentity> lidentity(std::filesystem::path const& path);
/// Whether the file is on this machine's own disks or memory, whose opens never wait on a
/// server or a program and whose times are kept to the nanosecond (FUSE, NFS and the
/// kernel's files are not among them).
bool local_file_system(int fd);

/// Reads up to buf.size() bytes; 0 means end of file.
Result<std::size_t> read(int fd, std::span<std::byte> buf);
/// Writes all of the bytes, looping over short writes.
Result<void> write_all(int fd, std::span<std::byte const> bytes);
Result<void> write_all(int fd, std::string_view text);
/// Reads the whole file.
Result<std::string> read_file(std::filesystem::path const& path);
Result<std::string> read_all(int fd);

Result<void> ftruncate(int fd, off_t length);
Result<off_t> lseek(int fd, off_t offset, int whence);
Result<void> fsync(int fd);
/// Flushes a folder so that a rename or link inside it is durable.
Result<void> fsync_dir(std::filesystem::path const& dir);
Result<void> fchmod(int fd, mode_t mode);
Result<void> chmod(std::filesystem::path const& path, mode_t mode);
/// Changes the mode of `path` itself: a symbolic link there fails with EOPNOTSUPP, and what it
/// points at is left alone.
Result<void> chmod_no_follow(std::filesystem::path const& path, mode_t mode);
Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to);
Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to);
Result<void> unlink(std::filesystem::path const& path);
Result<void> mkdir(std::filesystem::path const& path, mode_t mode);
/// Creates the folder and its missing parents; existing folders are left as they are.
Result<void> mkdir_all(std::filesystem::path const& path, mode_t mode);

/// flock(LOCK_EX | LOCK_NB and friends). EWOULDBLOCK comes back as an error with that code.
Result<void> flock(int fd, int operation);

Result<UniqueFd> socket(int domain, int type, int protocol);
Result<void> bind_unix(int fd, std::string_view path);
Result<void> connect_unix(int fd, std::string_view path);
Result<void> listen(int fd, int backlog);

pid_t getpid();
uid_t geteuid();
uid_t getuid();

}  // namespace norvo_platform::sys

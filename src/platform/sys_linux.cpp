/*
 * Wraps system calls so that a failure becomes an Error holding the call's name, the errno value
 * and, where known, the path. Calls that a signal may interrupt go through `retry`, and new
 * descriptors are handed out as UniqueFd with close-on-exec set. The larger helpers are built from
 * the small ones: `read_file` opens and then uses `read_all`, and `fsync_dir` opens a folder and
 * uses `fsync`. The leading :: on a call picks the system's function over the wrapper of the same
 * name.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/sys.hpp"

namespace norvo_platform::sys {

namespace {

// `f` must return a signed number that is negative on failure, with errno set. The result keeps
// the call's own type, so an ssize_t byte count is not narrowed.
template <class F>
auto retry(F&& f) {
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

Result<sockaddr_un> unix_address(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the closing zero byte, which the zeroed struct supplies. With Linux's
    // 108-byte sun_path, 107 bytes fit and 108 give ENAMETOOLONG.
    if (path.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(Error::from_errno("socket address", ENAMETOOLONG, path));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

}  // namespace

std::string Error::message() const {
    if (path.empty()) {
        return fmt::format("{}: {}", call, os_error_text(code));
    }
    return fmt::format("{} {}: {}", call, path, os_error_text(code));
}

Error Error::from_errno(std::string_view call, int code, std::string_view path) {
    return Error{std::string(call), code, std::string(path)};
}

// Returns the unexpected wrapper itself, so functions with different Result types can return it
// directly.
std::unexpected<Error> Error::failure(std::string_view call, int code,
                                      std::filesystem::path const& path) {
    return std::unexpected(from_errno(call, code, path.native()));
}

// `mode` matters only when the flags can create a file, and the umask is taken off it.
Result<UniqueFd> open(std::filesystem::path const& path, int flags, mode_t mode) {
    int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) {
        return Error::failure("open", errno, path);
    }
    return UniqueFd{fd};
}

// A relative path starts at `dirfd`; with an absolute one `dirfd` is ignored.
Result<UniqueFd> openat(int dirfd, std::filesystem::path const& path, int flags, mode_t mode) {
    int fd = retry([&] { return ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) {
        return Error::failure("openat", errno, path);
    }
    return UniqueFd{fd};
}

Result<struct stat> fstat(int fd) {
    struct stat st {};

    if (::fstat(fd, &st) < 0) {
        return Error::failure("fstat", errno);
    }
    return st;
}

bool local_file_system(int fd) {
    struct statfs fs {};

    // When the kernel cannot say, the answer is false, as for any type not listed below.
    if (retry([&] { return ::fstatfs(fd, &fs); }) != 0) {
        return false;
    }
    // f_type may be signed while some of these numbers use the top bit of 32, so the comparison is
    // made unsigned.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

Result<struct stat> stat(std::filesystem::path const& path) {
    struct stat st {};

    if (::stat(path.c_str(), &st) < 0) {
        return Error::failure("stat", errno, path);
    }
    return st;
}

Result<struct stat> lstat(std::filesystem::path const& path) {
    struct stat st {};

    if (::lstat(path.c_str(), &st) < 0) {
        return Error::failure("lstat", errno, path);
    }
    return st;
}

Result<FileIdentity> lidentity(std::filesystem::path const& path) {
    struct statx sx {};

    unsigned const wanted = STATX_INO | STATX_SIZE;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, wanted, &sx) == 0) {
        // A file system may succeed yet leave fields out; the mask tells which are filled. If one
        // is missing, control falls through to lstat.
        if ((sx.stx_mask & wanted) == wanted) {
            return FileIdentity{.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor),
                                .ino = sx.stx_ino,
                                .size = static_cast<off_t>(sx.stx_size)};
        }
    } else if (errno != ENOSYS && errno != EPERM) {
        return Error::failure("statx", errno, path);
    }
    // Without statx, or a file system that leaves these out of its answer.
    auto st = lstat(path);
    if (!st) {
        return std::unexpected(st.error());
    }
    return FileIdentity{.dev = st->st_dev, .ino = st->st_ino, .size = st->st_size};
}

// May return fewer bytes than asked for before the end of the file; only 0 for a non-empty buffer
// means the end.
Result<std::size_t> read(int fd, std::span<std::byte> buf) {
    ssize_t n = retry([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
        return Error::failure("read", errno);
    }
    return static_cast<std::size_t>(n);
}

// If the kernel takes 4 of 10 bytes, the next round offers the other 6. On an error the bytes
// already taken stay written, and the caller is not told how many.
Result<void> write_all(int fd, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        ssize_t n = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) {
            return Error::failure("write", errno);
        }
        if (n == 0) {
            // No progress and no error: retrying could spin for ever.
            return std::unexpected(Error::from_errno("write", EIO));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view text) {
    return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

// Starts at the descriptor's current offset, not at the start of the file. An error part way
// discards what was read so far.
Result<std::string> read_all(int fd) {
    std::string out;
    std::array<std::byte, 65536> buf;
    for (;;) {
        auto n = read(fd, buf);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return out;
        }
        out.append(reinterpret_cast<char const*>(buf.data()), *n);
    }
}

Result<std::string> read_file(std::filesystem::path const& path) {
    auto fd = open(path, O_RDONLY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto text = read_all(fd->get());
    if (!text) {
        // `read_all` knows only the descriptor, so the path is added to its error here.
        auto e = text.error();
        e.path = path.native();
        return std::unexpected(e);
    }
    return text;
}

Result<void> ftruncate(int fd, off_t length) {
    if (retry([&] { return ::ftruncate(fd, length); }) < 0) {
        return Error::failure("ftruncate", errno);
    }
    return {};
}

// The descriptor must be seekable: a pipe or socket fails with ESPIPE.
Result<off_t> lseek(int fd, off_t offset, int whence) {
    off_t r = ::lseek(fd, offset, whence);
    if (r < 0) {
        return Error::failure("lseek", errno);
    }
    return r;
}

Result<void> fsync(int fd) {
    if (retry([&] { return ::fsync(fd); }) < 0) {
        return Error::failure("fsync", errno);
    }
    return {};
}

Result<void> fsync_dir(std::filesystem::path const& dir) {
    // The parent path of a bare file name is empty and stands for the current folder. O_DIRECTORY
    // makes anything but a folder fail with ENOTDIR.
    auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return fsync(fd->get());
}

Result<void> fchmod(int fd, mode_t mode) {
    if (retry([&] { return ::fchmod(fd, mode); }) < 0) {
        return Error::failure("fchmod", errno);
    }
    return {};
}

// Follows a symbolic link at `path` and changes its target, unlike `chmod_no_follow`.
Result<void> chmod(std::filesystem::path const& path, mode_t mode) {
    if (retry([&] { return ::chmod(path.c_str(), mode); }) < 0) {
        return Error::failure("chmod", errno, path);
    }
    return {};
}

Result<void> chmod_no_follow(std::filesystem::path const& path, mode_t mode) {
    if (retry([&] { return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW); }) < 0) {
        return Error::failure("chmod", errno, path);
    }
    return {};
}

// Replaces an existing file at `to` in one step. Both names must be on one file system, else it
// fails with EXDEV. The error carries `to`, not `from`.
Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) {
    if (::rename(from.c_str(), to.c_str()) < 0) {
        return Error::failure("rename", errno, to);
    }
    return {};
}

// Unlike `rename`, fails with EEXIST when `to` exists, so of several callers linking to one name
// only one succeeds.
Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to) {
    if (::link(from.c_str(), to.c_str()) < 0) {
        return Error::failure("link", errno, to);
    }
    return {};
}

Result<void> unlink(std::filesystem::path const& path) {
    if (::unlink(path.c_str()) < 0) {
        return Error::failure("unlink", errno, path);
    }
    return {};
}

// An existing path is an error here (EEXIST), while `mkdir_all` accepts an existing folder.
Result<void> mkdir(std::filesystem::path const& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) < 0) {
        return Error::failure("mkdir", errno, path);
    }
    return {};
}

Result<void> mkdir_all(std::filesystem::path const& path, mode_t mode) {
    std::filesystem::path partial;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is passed over, so a folder that
    // another process makes meanwhile does no harm.
    for (auto const& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) < 0 && errno != EEXIST) {
            return Error::failure("mkdir", errno, partial);
        }
    }
    // EEXIST also comes for a plain file, so the end result is checked. stat follows links, so a
    // link to a folder passes; an empty path skips the loop and fails here with ENOENT.
    auto st = stat(path);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(Error::from_errno("mkdir", ENOTDIR, path.native()));
    }
    return {};
}

// A blocking request that a signal interrupts is made again, so a handler alone cannot end the
// wait.
Result<void> flock(int fd, int operation) {
    if (retry([&] { return ::flock(fd, operation); }) < 0) {
        return Error::failure("flock", errno);
    }
    return {};
}

Result<UniqueFd> socket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return Error::failure("socket", errno);
    }
    return UniqueFd{fd};
}

// Creates the socket's file, so a path that already exists, even one left by an ended process,
// fails with EADDRINUSE.
Result<void> bind_unix(int fd, std::string_view path) {
    auto addr = unix_address(path);
    if (!addr) {
        return std::unexpected(addr.error());
    }
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&*addr), sizeof(*addr)) < 0) {
        return Error::failure("bind", errno, std::filesystem::path(path));
    }
    return {};
}

Result<void> connect_unix(int fd, std::string_view path) {
    auto addr = unix_address(path);
    if (!addr) {
        return std::unexpected(addr.error());
    }
    // An interrupted connect on a Unix socket has not connected, so it can be repeated.
    if (retry([&] {
            return ::connect(fd, reinterpret_cast<sockaddr const*>(&*addr), sizeof(*addr));
        }) < 0) {
        return Error::failure("connect", errno, std::filesystem::path(path));
    }
    return {};
}

Result<void> listen(int fd, int backlog) {
    if (::listen(fd, backlog) < 0) {
        return Error::failure("listen", errno);
    }
    return {};
}

pid_t getpid() { return ::getpid(); }

uid_t geteuid() { return ::geteuid(); }

uid_t getuid() { return ::getuid(); }

}  // namespace norvo_platform::sys

/*
 * Wraps calls about links, file systems, the host and folder entries, turning a failure into an
 * Error built from errno. The functions share no state and can be called in any order. The two
 * sysconf readers differ from the rest: they return a plain number and put a fallback in place of
 * a failure.
 */
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/sys_proc.hpp"

namespace norvo_platform::sys {

Result<std::string> readlink(std::filesystem::path const& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return Error::failure("readlink", errno, path);
        }
        // readlink(2) cuts a long target silently and adds no NUL, so only a count below the
        // buffer size proves the target whole. A target of exactly 256 bytes fills the first
        // buffer and is read again with 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        // Twelve doublings take the buffer from 256 bytes to 1 MiB; a target that fills even that
        // ends the loop with an error.
        if (buf.size() >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return Error::failure("readlink", errno, path);
        }
        buf.resize(buf.size() * 2);
    }
}

Result<struct statvfs> statvfs(std::filesystem::path const& path) {
    struct statvfs st {};

    int r;
    do {
        r = ::statvfs(path.c_str(), &st);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return Error::failure("statvfs", errno, path);
    }
    return st;
}

Result<std::string> kernel_release() {
    struct utsname u {};

    if (::uname(&u) < 0) {
        return Error::failure("uname", errno);
    }
    return std::string(u.release);
}

long processors_online() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 0 ? 0 : n;
}

long clock_ticks_per_second() {
    long n = ::sysconf(_SC_CLK_TCK);
    // Zero is replaced too, so the result can be used as a divisor.
    return n <= 0 ? 100 : n;
}

Result<std::uint64_t> boot_time_seconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) < 0) {
        return Error::failure("clock_gettime", errno);
    }
    // The fraction is dropped: 12.9 s gives 12.
    return static_cast<std::uint64_t>(ts.tv_sec);
}

Result<struct stat> lstatat(int dirfd, std::filesystem::path const& name) {
    struct stat st {};

    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return Error::failure("fstatat", errno, name);
    }
    return st;
}

Result<void> mkdirat(int dirfd, std::filesystem::path const& name, mode_t mode) {
    if (::mkdirat(dirfd, name.c_str(), mode) < 0) {
        return Error::failure("mkdirat", errno, name);
    }
    return {};
}

Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) {
    if (::unlinkat(dirfd, name.c_str(), flags) < 0) {
        return Error::failure("unlinkat", errno, name);
    }
    return {};
}

}  // namespace norvo_platform::sys

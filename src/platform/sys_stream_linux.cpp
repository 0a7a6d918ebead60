#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sys_stream.hpp"

namespace norvo_platform::sys {

Result<std::size_t> write(int fd, std::span<std::byte const> bytes) {
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::unexpected(Error::from_errno("write", errno));
    }
    return static_cast<std::size_t>(n);
}

Result<std::pair<UniqueFd, UniqueFd>> socketpair(int domain, int type, int protocol) {
    int fds[2];
    if (::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds) < 0) {
        return std::unexpected(Error::from_errno("socketpair", errno));
    }
    return std::pair{UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

Result<std::pair<UniqueFd, UniqueFd>> pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return std::unexpected(Error::from_errno("pipe2", errno));
    }
    return std::pair{UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

bool isatty(int fd) { return ::isatty(fd) == 1; }

std::optional<std::size_t> terminal_columns(int fd) {
    struct winsize size {};

    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return size.ws_col;
}

}  // namespace norvo_platform::sys

/*
 * Writes bytes, waits for input, makes descriptor pairs and asks about terminals. Both pair makers
 * request close-on-exec in the creating call itself, so a fork and exec in another thread cannot
 * inherit the ends in between. Interrupted writes and waits are resumed here, and callers do not
 * see EINTR from them.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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

Result<bool> wait_readable(int fd, std::optional<std::chrono::nanoseconds> within) {
    using Clock = std::chrono::steady_clock;
    // A bound past the clock's end is no bound.
    auto const now = Clock::now();
    // Comparing with the room left on the clock avoids the overflow that adding a huge `within` to
    // `now` could cause. The deadline is fixed once, outside the loop: a 5 s wait interrupted
    // after 2 s goes on for 3 s.
    auto const until = within && *within < Clock::time_point::max() - now
                           ? now + *within
                           : Clock::time_point::max();
    for (;;) {
        timespec left{};
        bool const bounded = until != Clock::time_point::max();
        if (bounded) {
            // A deadline that has passed, or a negative `within`, gives zero, which makes ppoll
            // check once without blocking.
            auto const rest = std::max(Clock::duration::zero(), until - Clock::now());
            auto const secs = std::chrono::duration_cast<std::chrono::seconds>(rest);
            // ppoll refuses a tv_nsec of a full second or more, hence the split: 1.5 s becomes 1
            // and 500000000.
            left.tv_sec = static_cast<time_t>(secs.count());
            left.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(rest - secs).count());
        }
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int const ready = ::ppoll(&p, 1, bounded ? &left : nullptr, nullptr);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(Error::from_errno("ppoll", errno));
        }
    }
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

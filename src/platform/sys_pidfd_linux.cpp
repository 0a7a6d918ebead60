/*
 * Gets process descriptors from a pid or a connected socket and signals through them; a new
 * descriptor goes straight into a UniqueFd, which owns it from then on.
 */
#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sys_pidfd.hpp"

// The headers of older C libraries lack it; the value is the kernel's.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace norvo_platform::sys {

Result<UniqueFd> pidfd_open(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        return std::unexpected(Error::from_errno("pidfd_open", errno));
    }
    return UniqueFd{static_cast<int>(fd)};
}

int pidfd_send_signal(int pidfd, int signal) {
    long r;
    do {
        r = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    // errno means something only after a failed call, so success is mapped to 0 first.
    return r == 0 ? 0 : errno;
}

Result<UniqueFd> peer_pidfd(int fd) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
        return std::unexpected(Error::from_errno("getsockopt SO_PEERPIDFD", errno));
    }
    // A successful call leaves no errno to report, so an answer of the wrong size or a negative
    // descriptor is given EINVAL by hand.
    if (len != sizeof pidfd || pidfd < 0) {
        return std::unexpected(Error::from_errno("getsockopt SO_PEERPIDFD", EINVAL));
    }
    return UniqueFd{pidfd};
}

}  // namespace norvo_platform::sys

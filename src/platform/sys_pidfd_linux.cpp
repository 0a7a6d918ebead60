#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sys_pidfd.hpp"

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
    return r == 0 ? 0 : errno;
}

}  // namespace norvo_platform::sys

/*
 * Flushes one open file with fsync, starting again on EINTR and handing other failures to the
 * caller.
 */
#include <cerrno>
#include <unistd.h>

#include "platform/sys_sync.hpp"

namespace norvo_platform::sys {

Result<void> full_fsync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return std::unexpected(Error::from_errno("fsync", errno));
    }
    return {};
}

}  // namespace norvo_platform::sys

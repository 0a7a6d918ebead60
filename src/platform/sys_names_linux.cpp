/*
 * Turns two system calls into Result values, reading errno straight after a failed call.
 */
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/sys_names.hpp"

namespace norvo_platform::sys {

Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
        // The error carries `to` only, so a missing `from` is also reported with the destination's
        // path.
        return std::unexpected(Error::from_errno("renameat2", errno, to.native()));
    }
    return {};
}

Result<void> fchown(int fd, uid_t owner, gid_t group) {
    if (::fchown(fd, owner, group) < 0) {
        return std::unexpected(Error::from_errno("fchown", errno));
    }
    return {};
}

}  // namespace norvo_platform::sys

#pragma once

#include <sys/types.h>

#include "platform/sys.hpp"

/// Facts of a connected Unix socket that only the kernel's socket diagnostics give.
namespace norvo_platform::sys {

/// The inode of the other end of the connected Unix socket `fd`, as /proc/<pid>/fd shows it
/// ("socket:[inode]") in the process that holds that end. Asks the kernel's socket
/// diagnostics (NETLINK_SOCK_DIAG); fails where they are missing or the socket has no peer.
Result<ino_t> unix_peer_inode(int fd);

}  // namespace norvo_platform::sys

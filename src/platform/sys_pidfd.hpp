#pragma once

#include <sys/types.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// Process descriptors: a handle on one process that a later process of the same id cannot
/// take over, so a signal sent through it reaches the process that was looked at or nothing.
namespace norvo_platform::sys {

/// pidfd_open(2).
Result<UniqueFd> pidfd_open(pid_t pid);

/// pidfd_send_signal(2): 0 on success, else the errno value.
int pidfd_send_signal(int pidfd, int signal);

/// A pidfd of the process that connected the Unix socket `fd` (SO_PEERPIDFD): the process
/// that called connect(2), even if its pid has been given to another since. Kernels before 6.5
/// fail with ENOPROTOOPT.
Result<UniqueFd> peer_pidfd(int fd);

}  // namespace norvo_platform::sys

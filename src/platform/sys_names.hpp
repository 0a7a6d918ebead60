#pragma once

#include <filesystem>
#include <sys/types.h>

#include "platform/sys.hpp"

/// Giving a file its name in one step, and giving it to its folder's owner.
namespace norvo_platform::sys {

/// Renames `from` to `to` only when `to` does not exist, in one step (renameat2 with
/// RENAME_NOREPLACE), so that the file never has two names. Fails with EEXIST when `to` exists,
/// and with EINVAL or ENOSYS where the file system or the kernel cannot do it.
Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to);

/// fchown(2).
Result<void> fchown(int fd, uid_t owner, gid_t group);

}  // namespace norvo_platform::sys

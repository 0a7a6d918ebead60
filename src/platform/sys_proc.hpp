#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "platform/sys.hpp"

/// The calls that the process table, the disks and the host facts need beyond sys.hpp's.
namespace norvo_platform::sys {

/// The target of a symbolic link, as raw bytes.
Result<std::string> readlink(std::filesystem::path const& path);

Result<struct statvfs> statvfs(std::filesystem::path const& path);

/// The kernel release that uname(2) reports ("6.1.0-18-amd64").
Result<std::string> kernel_release();

/// sysconf(_SC_NPROCESSORS_ONLN); 0 when the system does not say.
long processors_online();

/// sysconf(_SC_CLK_TCK); 100 when the system does not say.
long clock_ticks_per_second();

/// Whole seconds of CLOCK_BOOTTIME: time since boot, counting suspended time.
Result<std::uint64_t> boot_time_seconds();

/// fstatat(2) with AT_SYMLINK_NOFOLLOW.
Result<struct stat> lstatat(int dirfd, std::filesystem::path const& name);

Result<void> mkdirat(int dirfd, std::filesystem::path const& name, mode_t mode);

Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags = 0);

}  // namespace norvo_platform::sys

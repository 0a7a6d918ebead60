#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/sys.hpp"

/// The user database, the system's identification, the running executable and path resolution.
namespace norvo_platform::sys {

/// The variable's bytes when it is set (possibly empty), else nullopt.
std::optional<std::string> getenv(std::string_view name);

/// The home folder that the user database (getpwuid_r) records for `uid`. Fails with ENOENT
/// when there is no entry or the entry names no home folder.
Result<std::filesystem::path> user_home(uid_t uid);

/// What uname(2) reports, each field up to its first zero byte, as raw bytes.
struct Uname {
    std::string node;     // the node (host) name
    std::string machine;  // the processor architecture, e.g. "x86_64"
};

Result<Uname> uname();

/// The path of the running executable as the system reports it (/proc/self/exe). When the
/// file was replaced or removed since it started (an update renamed another over it), the
/// kernel's " (deleted)" marker is dropped, so the path names where the program was started.
Result<std::filesystem::path> executable_path();

/// The same for the process `pid` (/proc/<pid>/exe).
Result<std::filesystem::path> executable_path(pid_t pid);

/// `path` with every symbolic link and relative part resolved (realpath(3)).
Result<std::filesystem::path> realpath(std::filesystem::path const& path);

}  // namespace norvo_platform::sys

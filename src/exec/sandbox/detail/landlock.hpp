#pragma once

#include <filesystem>
#include <vector>

#include "exec/sandbox/detail/step.hpp"
#include "exec/sandbox/profile.hpp"

namespace norvo_exec::sandbox::detail {

/// The first Landlock ABI that refuses connecting to a Unix socket by its path.
inline constexpr int resolve_unix_abi = 9;

/// Confines this process with Landlock ABI `abi` (at least 1): reading everywhere but under
/// `deny_read` (denied folders are found by their inode, whatever path leads there), reading
/// `read`, reading and writing `write` and `replace_file`, and in each folder of `made_in`
/// making and removing entries; on /dev the standard devices and the sandbox's own terminals
/// and shared memory. Device ioctls but on its own terminals (ABI 5), signals and abstract Unix
/// sockets reaching outside the sandbox (ABI 6) and connecting to a Unix socket by its path
/// (ABI 9, granted nowhere: only sockets made inside are reached) are refused where the kernel
/// can.
Step<> apply_landlock(Profile const& p, int abi, std::vector<std::filesystem::path> const& made_in);

}  // namespace norvo_exec::sandbox::detail

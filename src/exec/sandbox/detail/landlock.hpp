#pragma once

#include <filesystem>
#include <vector>

#include "exec/sandbox/detail/step.hpp"
#include "exec/sandbox/profile.hpp"

namespace norvo_exec::sandbox::detail {

/// Confines this process with Landlock ABI `abi` (at least 1): reading everywhere but under
/// `deny_read` (denied folders are found by their inode, whatever path leads there), reading
/// `read`, reading and writing `write` and `replace_file`, and in each folder of `made_in`
/// making and removing entries. Device ioctls (ABI 5) and signals and abstract Unix sockets
/// reaching outside the sandbox (ABI 6) are refused where the kernel can.
Step<> apply_landlock(Profile const& p, int abi, std::vector<std::filesystem::path> const& made_in);

}  // namespace norvo_exec::sandbox::detail

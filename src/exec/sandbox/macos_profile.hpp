#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "exec/sandbox/profile.hpp"
#include "exec/spawn_options.hpp"

/// The text of a macOS sandbox profile, and the command that hands it to sandbox-exec.
namespace norvo_exec::sandbox::macos {

/// The path as a profile string: its UTF-8 text in double quotes. `BadProfile` when it is not
/// UTF-8 or holds a control character, a double quote or a backslash.
std::expected<std::string, SandboxError> quoted(std::filesystem::path const& path);

/// " (subpath "...")" for each path, concatenated.
std::expected<std::string, SandboxError> subpaths(std::vector<std::filesystem::path> const& paths);

/// The whole profile text: deny by default, a fixed base, then what the profile opens. Does not
/// resolve paths.
std::expected<std::string, SandboxError> render(Profile const& profile);

/// The fixed base rules, each line ending with a line feed.
std::string const& base_rules();

/// Wraps `program` in `launcher` (normally /usr/bin/sandbox-exec) with the rendered profile of
/// the canonical `profile` passed inline.
std::expected<SpawnSpec, SandboxError> command(Profile const& profile, std::string const& program,
                                               std::vector<std::string> const& args,
                                               std::filesystem::path const& launcher);

}  // namespace norvo_exec::sandbox::macos

namespace norvo_exec::sandbox {

/// Fails with `BadProfile` "{} is not an absolute path" for the first path of `write`,
/// `deny_read`, `read` and `replace_file`, in that order, that does not begin with "/".
std::expected<void, SandboxError> check_absolute(Profile const& profile);

}  // namespace norvo_exec::sandbox

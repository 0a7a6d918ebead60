#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exec/childenv.hpp"

/// Running git for the worktree rules: fixed settings, no terminal, and a hard time limit.
namespace norvo_machine::tools::disk::worktrees {

inline constexpr std::chrono::milliseconds git_limit{30'000};

/// The base environment with GIT_TERMINAL_PROMPT=0, GIT_PAGER=cat, GIT_OPTIONAL_LOCKS=0 and
/// LC_ALL=C, and without GIT_DIR and GIT_WORK_TREE.
norvo_exec::Env git_env(norvo_exec::Env base);

/// Runs `git -C folder args...` with stdin and stderr on /dev/null and gives its standard output
/// (invalid UTF-8 replaced) when it exited with 0. Nothing when it could not start, failed, or
/// outlived `limit`: then its whole process group is killed and whatever it printed is dropped.
std::optional<std::string> run(std::filesystem::path const& git,
                               std::filesystem::path const& folder,
                               std::vector<std::string> const& args,
                               std::chrono::milliseconds limit = git_limit);

}  // namespace norvo_machine::tools::disk::worktrees

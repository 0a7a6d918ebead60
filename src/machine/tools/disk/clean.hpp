#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/surroundings.hpp"
#include "tools/disk.hpp"
#include "tools/tool_error.hpp"

/// Freeing what `measure` counts as cleanable: old cache files deleted, old session files moved
/// to the Trash, left-over worktrees removed with git. Only picked files and worktrees without a
/// keep reason are touched, and each file only when it is still the very file the walk met.
namespace norvo_machine::tools::disk::clean {

/// One clean at a time in the process.
extern std::mutex CLEANING;

struct Options {
    std::optional<std::uint32_t> older_than_days{};
    bool dry_run = false;
};

/// What the call saw of the running processes.
struct Context {
    std::set<std::string> running{};
    std::optional<std::set<std::string>> open_files{};
    Seen seen{};
};

/// Cleans each target in order, one row each. Never fails.
norvo_tools::disk::DiskCleanOut clean_in(std::span<Chosen const> targets,
                                         Surroundings const& around, Options options,
                                         Context const& cx);

/// The whole call: `busy` "a disk clean is already running here" while another clean holds
/// `CLEANING`; otherwise the snapshot, the open files and the running programs, then `clean_in`.
std::expected<norvo_tools::disk::DiskCleanOut, norvo_tools::ToolError> clean(
    std::span<Chosen const> targets, Surroundings const& around, Options options);

}  // namespace norvo_machine::tools::disk::clean

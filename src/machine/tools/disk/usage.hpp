#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/surroundings.hpp"
#include "tools/disk.hpp"

namespace norvo_machine::tools::disk {

/// Measures the targets in order: one row per item path that exists, with what a clean would
/// free, and for worktrees targets one row per worktree. Targets without rows are left out.
/// Changes nothing and never fails.
norvo_tools::disk::DiskUsageOut measure(std::span<Chosen const> targets, Surroundings const& around,
                                        std::optional<std::uint32_t> older_than_days);

/// The minimum age in days of a worktree source under `older_than_days`.
std::uint32_t worktree_days(norvo_agent_catalog::WorktreeSpec const& spec,
                            std::optional<std::uint32_t> older_than_days);

}  // namespace norvo_machine::tools::disk

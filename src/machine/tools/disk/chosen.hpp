#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-catalog/preset.hpp"
#include "tools/tool_error.hpp"

/// The targets of the disk tools: each catalogue agent with clean items, each developer cache,
/// and each agent that records worktrees. Views into static tables; nothing owned.
namespace norvo_machine::tools::disk {

using norvo_agent_catalog::CleanItem;

struct Chosen {
    /// "agent", "cache" or "worktrees".
    std::string_view kind;
    std::string_view id;
    std::string_view label;
    /// The programs whose running leaves the target alone; empty for worktrees.
    norvo_agent_catalog::Texts programs;
    std::span<CleanItem const> items;
    std::optional<norvo_agent_catalog::WorktreeSpec> worktrees{};

    /// "{kind}:{id}".
    std::string name() const;

    bool is_worktrees() const { return worktrees.has_value(); }
};

/// Every known target: agents with clean items, then the developer caches, then the agents'
/// worktrees, each in table order.
std::vector<Chosen> const& known_targets();

/// The targets `given` names, in its order and with repeats; all known ones when absent. The
/// first name that is no known target (compared byte for byte) is `bad_args` "unknown target
/// `{}`: use agent:<id>, cache:<id> or worktrees:<id>".
std::expected<std::vector<Chosen>, norvo_tools::ToolError> chosen(
    std::optional<std::vector<std::string>> const& given);

}  // namespace norvo_machine::tools::disk

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/defs.hpp"
#include "tools/payload.hpp"
#include "tools/tool_error.hpp"
#include "tools/tool_facts.hpp"

/// Records of the stage tool, stage_show.
namespace norvo_tools::stage {

/// How a stage ended.
enum class StageOutcome { answered, closed, timeout, paused };

struct StageOption {
    std::string id;
    std::string label;
};

struct StageShowOut {
    StageOutcome outcome = StageOutcome::closed;
    std::optional<std::string> answer{};
    std::optional<defs::SysInfoOut> machine{};
};

struct StageShow {
    static ToolFacts const tool;
    using Output = StageShowOut;

    std::optional<std::string> text{};
    std::optional<std::string> question{};
    std::optional<std::vector<StageOption>> options{};

    /// The record's own rules, checked before a stage is shown: success, or a `bad_args` error
    /// whose message names the first rule broken.
    std::expected<void, ToolError> check() const;
};

}  // namespace norvo_tools::stage

NORVO_TOOLS_CHOICE(norvo_tools::stage::StageOutcome);
NORVO_TOOLS_RECORD(norvo_tools::stage::StageOption);
NORVO_TOOLS_RECORD(norvo_tools::stage::StageShow);
NORVO_TOOLS_RECORD(norvo_tools::stage::StageShowOut);

#pragma once

#include <cstdint>
#include <string_view>

#include "usage/event.hpp"

/// Cline task files: one JSON document per session whose assistant messages carry the tokens
/// of the model call that made them.
namespace norvo_usage::cline {

inline constexpr std::string_view READER = "cline.session";
inline constexpr std::uint32_t reader_version = 1;

/// The events of one whole file, or one diagnostic without a line when the file is unreadable
/// or not of version 1. Never fails.
Reading read(AgentId const& agent, SourceId const& source, FileHash file, std::string_view text);

}  // namespace norvo_usage::cline

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "usage/event.hpp"

/// OpenCode's database: one `message` row per message, its JSON in `data`.
namespace norvo_usage::opencode {

inline constexpr std::string_view READER = "opencode.db";
inline constexpr std::uint32_t reader_version = 1;

/// One decoded row of the message query; texts borrowed from the result row.
struct Row {
    std::string_view id{};
    std::string_view session_id{};
    std::string_view data{};
    std::optional<std::string_view> version{};
    std::optional<std::string_view> parent_id{};
};

/// One pass over one database: `row` for every row in the query's order, then `finish`.
class DbReader {
public:
    DbReader(AgentId agent, SourceId source, FileHash file);

    /// At most one event or one diagnostic (no line) per row; never fails.
    void row(Row const& r);
    Reading finish() &&;

private:
    AgentId agent_;
    Provenance provenance_;
    FileHash file_;
    Reading out_{};
};

}  // namespace norvo_usage::opencode

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "usage/event.hpp"

/// Goose's session database: one `usage_ledger` row per model call.
namespace norvo_usage::goose {

inline constexpr std::string_view READER = "goose.db";
inline constexpr std::uint32_t reader_version = 1;

/// One decoded row of the usage query; texts borrowed from the result row.
struct Row {
    std::int64_t id = 0;
    std::string_view session_id{};
    std::int64_t created_timestamp = 0;
    std::optional<std::string_view> model{};
    std::optional<std::int64_t> input_tokens{};
    std::optional<std::int64_t> output_tokens{};
    std::optional<std::int64_t> cache_read_tokens{};
    std::optional<std::int64_t> cache_write_tokens{};
    std::optional<std::string_view> working_dir{};
    std::optional<std::string_view> parent_session_id{};
    std::optional<std::string_view> provider_name{};
};

/// One pass over one database; rejects nothing.
class DbReader {
public:
    DbReader(AgentId agent, SourceId source);

    void row(Row const& r);
    Reading finish() &&;

private:
    AgentId agent_;
    Provenance provenance_;
    Reading out_{};
};

}  // namespace norvo_usage::goose

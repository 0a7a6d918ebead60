#pragma once

#include <cstdint>
#include <string_view>

#include "usage/event.hpp"

/// Qwen Code chat logs: JSON lines whose "qwen-code.api_response" telemetry records report one
/// model response's tokens.
namespace norvo_usage::qwen_code {

inline constexpr std::string_view READER = "qwen-code.chat";
inline constexpr std::uint32_t reader_version = 1;

/// One pass over one chat file: `line` for every complete line in file order, then `finish`.
class ChatReader {
public:
    ChatReader(AgentId agent, SourceId source, FileHash file);

    /// At most one event or one diagnostic per line; never fails.
    void line(std::uint64_t number, std::string_view text);
    Reading finish() &&;

private:
    void reject(std::uint64_t number);

    AgentId agent_;
    Provenance provenance_;
    FileHash file_;
    Reading out_{};
    // An assistant record with usage metadata was read and no telemetry record followed yet.
    bool awaiting_telemetry_ = false;
};

}  // namespace norvo_usage::qwen_code

#pragma once

#include <cstdint>
#include <string_view>

#include "usage/event.hpp"

/// Claude Code transcripts: JSON lines whose assistant records report one model response's
/// tokens.
namespace norvo_usage::claude_code {

inline constexpr std::string_view READER = "claude-code.transcript";
inline constexpr std::uint32_t reader_version = 1;

/// One pass over one transcript: `line` for every complete line in file order, then `finish`.
class TranscriptReader {
public:
    TranscriptReader(AgentId agent, SourceId source, FileHash file);

    /// At most one event or one diagnostic per line; never fails.
    void line(std::uint64_t number, std::string_view text);
    void reject(std::uint64_t number);
    Reading finish() &&;

private:
    AgentId agent_;
    Provenance provenance_;
    FileHash file_;
    Reading out_{};
};

}  // namespace norvo_usage::claude_code

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "usage/event.hpp"

/// Codex rollout files: JSON lines of session metadata, turn contexts, token usage records (one
/// model response each) and token counts (the session's running totals).
namespace norvo_usage::codex {

inline constexpr std::string_view READER = "codex.rollout";
inline constexpr std::uint32_t reader_version = 1;
inline constexpr std::string_view default_provider = "openai";

/// A rollout's token counts as the file states them.
struct OpenAiUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t cache_write_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;

    bool operator==(OpenAiUsage const&) const = default;
};

/// What the file has told so far, carried from one pass to the next in the cursor.
struct RolloutState {
    std::optional<std::string> session{};
    std::optional<std::string> version{};
    std::optional<std::string> provider{};
    std::optional<std::string> model{};
    std::optional<std::string> cwd{};
    /// The file has shown a readable token usage record; token counts are no longer read.
    bool records = false;
    /// The last running total turned into an event, so that the next one counts only its
    /// growth.
    std::optional<OpenAiUsage> last{};

    /// Compact JSON, keys in the order session, version, provider, model, cwd, records, last;
    /// absent values left out, `records` always written.
    std::string to_json() const;
    /// The state `text` holds; nothing when a listed key is repeated or of another type.
    static std::optional<RolloutState> from_json(std::string_view text);

    bool operator==(RolloutState const&) const = default;
};

/// One pass over one rollout file, from the given state.
class RolloutReader {
public:
    RolloutReader(AgentId agent, SourceId source, FileHash file, RolloutState state);

    /// At most one event or one diagnostic per line; may update the state; never fails.
    void line(std::uint64_t number, std::string_view text);

    struct Finished {
        Reading reading;
        RolloutState state;
    };

    Finished finish() &&;

private:
    void reject(std::uint64_t number);
    void count(std::uint64_t number, std::string_view text);
    UsageEvent event(EventKey key, Granularity granularity, UtcMillis at,
                     std::optional<std::string_view> session, OpenAiUsage const& usage,
                     TokenQuality quality) const;

    AgentId agent_;
    Provenance provenance_;
    FileHash file_;
    RolloutState state_;
    Reading out_{};
};

}  // namespace norvo_usage::codex

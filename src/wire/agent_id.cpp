/*
 * Checks the text of an agent's identifier and reads it from JSON through the same check, so a
 * decoded id obeys the same rules as one made in code.
 */
#include "wire/agent_id.hpp"

#include <algorithm>

namespace norvo_wire {

namespace {

// Plain ASCII ranges, so the locale has no say.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<AgentId, UsageError> AgentId::make(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(UsageError{.kind = UsageError::Kind::EmptyAgentId});
    }
    if (text.size() > max_bytes) {
        return std::unexpected(
            UsageError{.kind = UsageError::Kind::AgentIdTooLong, .len = text.size()});
    }
    // The empty check above makes front() and begin() + 1 valid. "claude-code" passes; "-x" and
    // "a_b" fail.
    bool good = lower_or_digit(text.front()) &&
                std::all_of(text.begin() + 1, text.end(),
                            [](char c) { return lower_or_digit(c) || c == '-'; });
    if (!good) {
        return std::unexpected(UsageError{.kind = UsageError::Kind::AgentIdCharacters});
    }
    return AgentId(std::string(text));
}

void describe(std::string& out, AgentId const& v) { out += v.text(); }

}  // namespace norvo_wire

namespace norvo_json {

// A value that is not a string fails in the string codec, before the id's own rules are tried.
Result<norvo_wire::AgentId> Codec<norvo_wire::AgentId>::read(boost::json::value const& v) {
    auto text = NORVO_TRY(Codec<std::string>::read(v));
    auto id = norvo_wire::AgentId::make(text);
    if (!id) {
        return std::unexpected(custom(id.error().message()));
    }
    return std::move(*id);
}

}  // namespace norvo_json

#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "wire/usage_error.hpp"

namespace norvo_wire {

/// A coding agent's identifier ("claude-code"): 1 to 64 bytes of a-z, 0-9 and '-', not
/// starting with '-'. Only obtained through `make`, so every AgentId is valid.
class AgentId {
public:
    static constexpr std::size_t max_bytes = 64;

    /// Fails with EmptyAgentId, AgentIdTooLong (checked before the characters) or
    /// AgentIdCharacters.
    static std::expected<AgentId, UsageError> make(std::string_view text);

    std::string const& text() const { return text_; }

    auto operator<=>(AgentId const&) const = default;

private:
    explicit AgentId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

void describe(std::string& out, AgentId const& v);

}  // namespace norvo_wire

/// A JSON string, checked; a failed check fails with the UsageError's text.
template <>
struct norvo_json::Codec<norvo_wire::AgentId> {
    static Result<norvo_wire::AgentId> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::AgentId const& v) { w.string(v.text()); }
};

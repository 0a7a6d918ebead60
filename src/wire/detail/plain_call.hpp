#pragma once

#include <expected>
#include <string_view>

#include "wire/envelope.hpp"

namespace norvo_wire::detail {

/// Reads a tool call of the plain shape straight from its text, without building a tree: a
/// "call" whose keys are the header's, tool, caller (token, author, door, client), grant,
/// payload, task, stream, quiet and deadline_ms, each given once, with ASCII strings, integers
/// without sign (but the token's), fraction or exponent, and no null. Returns false for every
/// other text, good or bad, and `out` is then left in no particular state: the tree reader
/// decides those. Where it returns true, the tree reader gives the same envelope.
bool read_plain_call(std::string_view text, Envelope& out);

/// Envelope::from_json as it reads a text that read_plain_call leaves alone: the whole tree
/// built, then read. Tests and the fuzz target hold the two readers to the same outcome.
std::expected<Envelope, WireError> envelope_from_tree(std::string_view text);

/// Envelope::to_json as it writes every kind but `call_result`: through the JSON writer, key by
/// key. Tests hold the call result's own writer to the same text.
std::expected<std::string, WireError> envelope_by_writer(Envelope const& e);

}  // namespace norvo_wire::detail

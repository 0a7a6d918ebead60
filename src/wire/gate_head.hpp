#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "wire/gate_header.hpp"
#include "wire/gate_problem.hpp"
#include "wire/stream_id.hpp"

namespace norvo_wire::gate {

/// The head of the local answer to a gate request, sent back before the answer body. Its keys
/// stand directly in the gate_head message.
struct GateHead {
    StreamId stream;
    std::uint16_t status = 0;
    std::vector<Header> headers{};

    /// None when the head may be sent, else the first problem found: a status of 100 to 599,
    /// at most 128 headers, at most 32768 bytes of names and values together, then each
    /// header a token name with a field-text value that is not hop-by-hop.
    std::optional<GateProblem> check() const;

    bool operator==(GateHead const&) const = default;
};

void describe(std::string& out, GateHead const& v);

}  // namespace norvo_wire::gate

/// Keys in order: stream, status, headers (always written; missing reads as empty). Unknown
/// keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::gate::GateHead> {
    static Result<norvo_wire::gate::GateHead> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::gate::GateHead const& v);
    /// Writes the keys into an object the caller has opened (the message's own object).
    static void write_fields(Writer& w, norvo_wire::gate::GateHead const& v);
};

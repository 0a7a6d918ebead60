#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "wire/gate_body.hpp"
#include "wire/gate_header.hpp"
#include "wire/gate_problem.hpp"
#include "wire/stream_id.hpp"

namespace norvo_wire::gate {

/// Request targets are 1 to this many bytes.
inline constexpr std::size_t max_target_bytes = 8192;

/// The server's request to forward one HTTP request to an exposed loopback port. Its keys
/// stand directly in the gate_open message.
struct GateOpen {
    /// The link stream that carries the request body and the answer body.
    StreamId stream;
    /// The name of one of the owner's exposures.
    std::string exposure{};
    std::string method{};
    /// The target in origin form: the path, with the query when there is one.
    std::string path_and_query{};
    std::vector<Header> headers{};
    GateBody body{};
    /// The protocol the client asks to switch to.
    std::optional<std::string> upgrade{};

    /// None when the head may be forwarded, else the first problem found: the method must be
    /// a token, the target 1 to 8192 bytes starting with "/" without control bytes or spaces,
    /// the upgrade field text, at most 128 headers, at most 32768 bytes of method, target,
    /// upgrade, names and values together, then each header a token name with a field-text
    /// value that is not hop-by-hop.
    std::optional<GateProblem> check() const;

    bool operator==(GateOpen const&) const = default;
};

void describe(std::string& out, GateOpen const& v);

}  // namespace norvo_wire::gate

/// Keys in order: stream, exposure, method, path_and_query, headers (always written; missing
/// reads as empty), body, upgrade (left out when none; null reads as none). Unknown keys are
/// skipped, so the message's own keys may stand beside these.
template <>
struct norvo_json::Codec<norvo_wire::gate::GateOpen> {
    static Result<norvo_wire::gate::GateOpen> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::gate::GateOpen const& v);
    /// Writes the keys into an object the caller has opened (the message's own object).
    static void write_fields(Writer& w, norvo_wire::gate::GateOpen const& v);
};

#pragma once

#include <string>

#include "json/codec.hpp"
#include "wire/gate_refusal.hpp"
#include "wire/stream_id.hpp"

namespace norvo_wire::gate {

/// The machine's refusal of a gate request. Its keys stand directly in the gate_refused
/// message.
struct GateRefused {
    StreamId stream;
    GateRefusal code = GateRefusal::Unknown;

    bool operator==(GateRefused const&) const = default;
};

void describe(std::string& out, GateRefused const& v);

}  // namespace norvo_wire::gate

/// Keys in order: stream, code; both required. Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::gate::GateRefused> {
    static Result<norvo_wire::gate::GateRefused> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::gate::GateRefused const& v);
    /// Writes the keys into an object the caller has opened (the message's own object).
    static void write_fields(Writer& w, norvo_wire::gate::GateRefused const& v);
};

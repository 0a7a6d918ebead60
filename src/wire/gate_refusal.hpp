#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire::gate {

/// Why the machine did not forward a gate request. Unknown is never sent: it is what any
/// other word reads as.
enum class GateRefusal : std::uint8_t {
    NotAllowed,
    OwnPort,
    Unreachable,
    BadRequest,
    Paused,
    Unknown,
};

/// "not_allowed", "own_port", "unreachable", "bad_request", "paused" or "unknown".
std::string_view word(GateRefusal code);

void describe(std::string& out, GateRefusal v);

}  // namespace norvo_wire::gate

template <>
struct norvo_json::Codec<norvo_wire::gate::GateRefusal> {
    static Result<norvo_wire::gate::GateRefusal> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::gate::GateRefusal c) {
        w.string(norvo_wire::gate::word(c));
    }
};

#pragma once

#include <cstdint>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire::gate {

/// How a gate request's body is framed on its stream.
struct GateBody {
    enum class Kind : std::uint8_t {
        /// No body.
        None,
        /// Exactly `bytes` bytes follow.
        Length,
        /// A body of unknown length follows until the stream ends.
        Chunked,
    };

    Kind kind = Kind::None;
    /// Only for Length.
    std::uint64_t bytes = 0;

    static GateBody none() { return {}; }

    static GateBody length(std::uint64_t bytes) { return {Kind::Length, bytes}; }

    static GateBody chunked() { return {Kind::Chunked, 0}; }

    bool operator==(GateBody const&) const = default;
};

void describe(std::string& out, GateBody const& v);

}  // namespace norvo_wire::gate

/// {"kind":"none"}, {"kind":"length","bytes":N} or {"kind":"chunked"}; other keys beside
/// "kind" are skipped; another kind fails with "unknown variant".
template <>
struct norvo_json::Codec<norvo_wire::gate::GateBody> {
    static Result<norvo_wire::gate::GateBody> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::gate::GateBody const& v);
};

#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// A stream's identity on the link: a nonzero unsigned 64-bit number, written as a JSON
/// integer. Reading 0, a negative number or a fraction fails.
class StreamId {
public:
    /// `value` must not be 0 (asserted).
    explicit StreamId(std::uint64_t value);

    /// The identity `value`, or none for 0.
    static std::optional<StreamId> from(std::uint64_t value);

    std::uint64_t value() const { return value_; }

    auto operator<=>(StreamId const&) const = default;

private:
    std::uint64_t value_;
};

void describe(std::string& out, StreamId id);

}  // namespace norvo_wire

template <>
struct norvo_json::Codec<norvo_wire::StreamId> {
    static Result<norvo_wire::StreamId> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::StreamId id) { w.number(id.value()); }
};

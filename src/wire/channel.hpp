#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"
#include "wire/stream_id.hpp"

namespace norvo_wire {

enum class ChannelKind : std::uint8_t { Call, Stream };

/// The channel whose data a flow credit credits: a call's channel, named by the call identity,
/// or a stream. Its identity is never 0.
class Channel {
public:
    /// The channel of call `id`; none for 0.
    static std::optional<Channel> call(std::uint64_t id);

    static Channel stream(StreamId id) { return Channel(ChannelKind::Stream, id.value()); }

    ChannelKind kind() const { return kind_; }

    /// The call identity or the stream identity.
    std::uint64_t id() const { return id_; }

    auto operator<=>(Channel const&) const = default;

private:
    Channel(ChannelKind kind, std::uint64_t id) : kind_(kind), id_(id) {}

    ChannelKind kind_;
    std::uint64_t id_;
};

void describe(std::string& out, Channel const& v);

}  // namespace norvo_wire

/// An object tagged by "kind", written first: {"kind":"call","call":N} or
/// {"kind":"stream","stream":N}. Another kind, a missing or zero identity fails; other keys are
/// skipped.
template <>
struct norvo_json::Codec<norvo_wire::Channel> {
    static Result<norvo_wire::Channel> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Channel const& v);
};

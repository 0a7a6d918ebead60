#pragma once

#include <type_traits>

#include "json/codec.hpp"
#include "wire/body.hpp"

// The per-kind readers and writers behind the envelope's coding. A reader takes the message
// object (header keys included, which no kind defines) and reads its kind's keys; a writer
// writes the kind's keys into the open object, after "t", without braces of its own.
namespace norvo_wire::detail {

#define NORVO_WIRE_KIND(K)                                                                     \
    norvo_json::Result<K> read_kind(std::type_identity<K>, norvo_json::ObjectReader const& r); \
    void write_kind(norvo_json::Writer& w, K const& k);

NORVO_WIRE_KIND(Hello)
NORVO_WIRE_KIND(Welcome)
NORVO_WIRE_KIND(TaskStarted)
NORVO_WIRE_KIND(TaskEnded)
NORVO_WIRE_KIND(Inventory)
NORVO_WIRE_KIND(Sessions)
NORVO_WIRE_KIND(Usage)
NORVO_WIRE_KIND(ResourceProbe)
NORVO_WIRE_KIND(ResourceReport)
NORVO_WIRE_KIND(Attach)
NORVO_WIRE_KIND(Detach)
NORVO_WIRE_KIND(Paused)
NORVO_WIRE_KIND(Plan)
NORVO_WIRE_KIND(Call)
NORVO_WIRE_KIND(CallResult)
NORVO_WIRE_KIND(CallResultPiece)
NORVO_WIRE_KIND(CallChunk)
NORVO_WIRE_KIND(CallCredit)
NORVO_WIRE_KIND(CallCancel)
NORVO_WIRE_KIND(StreamOpen)
NORVO_WIRE_KIND(StreamAccept)
NORVO_WIRE_KIND(FlowCredit)
NORVO_WIRE_KIND(StreamReset)
NORVO_WIRE_KIND(StreamResetAck)
NORVO_WIRE_KIND(Error)

#undef NORVO_WIRE_KIND

// The gate kinds hold a whole record whose keys stand in the message object: the record's own
// reader takes the message object, and its field writer writes into the open object.
template <class K>
concept FlatRecord = requires(norvo_json::Writer& w, K const& k) {
    norvo_json::Codec<K>::write_fields(w, k);
};

// Kinds without fields read nothing (further keys are ignored) and write nothing after "t".
template <class K>

requires(std::is_same_v<K, Pause> || std::is_same_v<K, Ping> || std::is_same_v<K, Pong> ||
         std::is_same_v<K, Unknown>)
    norvo_json::Result<K> read_kind(std::type_identity<K>, norvo_json::ObjectReader const&) {
    return K{};
}

template <class K>

requires(std::is_same_v<K, Pause> || std::is_same_v<K, Ping> || std::is_same_v<K, Pong> ||
         std::is_same_v<K, Unknown>) void write_kind(norvo_json::Writer&, K const&) {}

/// A good guess at the encoded length of a kind's own keys, so the envelope's text is reserved
/// once: exact for the payload strings that make large messages, rough for the rest.
std::size_t encoded_size_hint(Body const& body);

/// An upper bound on the length of `s` written as a JSON string, quotes included.
std::size_t escaped_size_bound(std::string_view s);

}  // namespace norvo_wire::detail

/*
 * Makes call channels from raw identities and carries channels to and from their tagged JSON form.
 * read first settles the kind, then takes only the identity key that belongs to it and builds the
 * channel through the matching factory, so the rule that an identity is never 0 holds for decoded
 * channels too. write makes the same choice from the stored kind.
 */
#include "wire/channel.hpp"

#include <array>
#include <string_view>

#include "base/result.hpp"
#include "wire/debug.hpp"

namespace norvo_wire {

std::optional<Channel> Channel::call(std::uint64_t id) {
    if (id == 0) {
        return std::nullopt;
    }
    return Channel(ChannelKind::Call, id);
}

void describe(std::string& out, Channel const& v) {
    if (v.kind() == ChannelKind::Call) {
        debug::Fields(out, "Call").field("call", v.id());
    } else {
        debug::Fields(out, "Stream").field("stream", v.id());
    }
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// read works with positions in this array: index 0 means call and the other one stream, so the
// order must not change.
constexpr std::array<std::string_view, 2> kinds = {"call", "stream"};
constexpr std::array<std::string_view, 3> fields = {"kind", "call", "stream"};

}  // namespace

Result<norvo_wire::Channel> Codec<norvo_wire::Channel>::read(boost::json::value const& v) {
    auto r = NORVO_TRY(ObjectReader::open(v, "internally tagged enum Channel", fields));
    auto const* kind = r.find("kind");
    if (kind == nullptr) {
        return std::unexpected(missing_field("kind"));
    }
    auto index = read_variant(*kind, kinds);
    if (!index) {
        return std::unexpected(std::move(index).error().in_key("kind"));
    }
    if (*index == 0) {
        auto id = NORVO_TRY(r.required<std::uint64_t>("call"));
        auto channel = norvo_wire::Channel::call(id);
        if (!channel) {
            // required has already succeeded, so the key is present and find can be dereferenced;
            // {"kind":"call","call":0} ends here.
            return std::unexpected(
                invalid_value(*r.find("call"), "a nonzero call identity").in_key("call"));
        }
        return *channel;
    }
    return norvo_wire::Channel::stream(NORVO_TRY(r.required<norvo_wire::StreamId>("stream")));
}

void Codec<norvo_wire::Channel>::write(Writer& w, norvo_wire::Channel const& v) {
    w.begin_object();
    if (v.kind() == norvo_wire::ChannelKind::Call) {
        w.field("kind", "call");
        w.field("call", v.id());
    } else {
        w.field("kind", "stream");
        w.field("stream", v.id());
    }
    w.end_object();
}

}  // namespace norvo_json

#include "wire/envelope.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <boost/json/monotonic_resource.hpp>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "wire/detail/body_codec.hpp"
#include "wire/detail/plain_call.hpp"
#include "wire/stream_messages.hpp"

namespace norvo_wire {

namespace {

namespace json = boost::json;
using norvo_json::ObjectReader;
using norvo_json::Result;

template <std::size_t I>
Result<void> read_at(json::value const& message, ObjectReader const& r, Body& out) {
    using K = std::variant_alternative_t<I, Body>;
    Result<K> kind = [&] {
        if constexpr (detail::FlatRecord<K>) {
            return norvo_json::Codec<K>::read(message);
        } else {
            return detail::read_kind(std::type_identity<K>{}, r);
        }
    }();
    if (!kind) {
        return std::unexpected(std::move(kind).error());
    }
    out.template emplace<I>(std::move(*kind));
    return {};
}

using BodyReader = Result<void> (*)(json::value const&, ObjectReader const&, Body&);

constexpr auto body_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<BodyReader, sizeof...(I)>{&read_at<I>...};
}
(std::make_index_sequence<std::variant_size_v<Body>>{});

// The kind's position from the value of "t": a tag string, or a position given as a number.
Result<std::size_t> kind_index(json::value const& t) {
    if (auto const* s = t.if_string()) {
        std::string_view text = *s;
        for (std::size_t i = 0; i < kind_count; ++i) {
            if (kind_tags[i] == text) {
                return i;
            }
        }
        return kind_count;
    }
    if (auto const* u = t.if_uint64()) {
        return *u < kind_count ? static_cast<std::size_t>(*u) : kind_count;
    }
    if (auto const* i = t.if_int64(); i != nullptr && *i >= 0) {
        return *i < static_cast<std::int64_t>(kind_count) ? static_cast<std::size_t>(*i)
                                                          : kind_count;
    }
    // A position past every u64 is still a position, only far outside the table.
    if (auto const* d = t.if_double(); d != nullptr && *d >= 18446744073709551616.0) {
        return kind_count;
    }
    return std::unexpected(norvo_json::invalid_type(t, "variant identifier"));
}

template <class T>
Result<T> read_key(json::value const& v, std::string_view key) {
    auto r = norvo_json::Codec<T>::read(v);
    if (!r) {
        return std::unexpected(std::move(r).error().in_key(key));
    }
    return r;
}

// Fills `env` in place: the envelope is large, so it is not moved from result to result.
Result<void> read_envelope(json::value const& value, Envelope& env) {
    auto const* object = value.if_object();
    if (object == nullptr) {
        return std::unexpected(norvo_json::invalid_type(value, "struct Envelope"));
    }
    // The parser has already refused a key given twice, so each header key is found once.
    bool have_v = false;
    bool have_epoch = false;
    json::value const* t = nullptr;
    for (auto const& member : *object) {
        std::string_view key = member.key();
        if (key == "v") {
            env.v = NORVO_TRY(read_key<std::uint16_t>(member.value(), key));
            have_v = true;
        } else if (key == "epoch") {
            env.epoch = NORVO_TRY(read_key<std::uint64_t>(member.value(), key));
            have_epoch = true;
        } else if (key == "id") {
            env.id = NORVO_TRY(read_key<std::optional<std::uint64_t>>(member.value(), key));
        } else if (key == "t") {
            t = &member.value();
        }
    }
    if (!have_v) {
        return std::unexpected(norvo_json::missing_field("v"));
    }
    if (!have_epoch) {
        return std::unexpected(norvo_json::missing_field("epoch"));
    }
    if (t == nullptr) {
        return std::unexpected(norvo_json::missing_field("t"));
    }
    auto index = kind_index(*t);
    if (!index) {
        return std::unexpected(std::move(index).error().in_key("t"));
    }
    auto reader = NORVO_TRY(ObjectReader::open(value, "struct Envelope", {}));
    return body_readers[*index](value, reader, env.body);
}

std::expected<Envelope, WireError> read_text(std::string_view text, json::storage_ptr storage) {
    auto value = norvo_json::parse(text, {}, std::move(storage));
    if (!value) {
        return std::unexpected(WireError::from_json(std::move(value).error()));
    }
    std::expected<Envelope, WireError> env(std::in_place);
    if (auto read = read_envelope(*value, *env); !read) {
        norvo_json::Error e = std::move(read).error();
        norvo_json::locate(text, e);
        return std::unexpected(WireError::from_json(std::move(e)));
    }
    return env;
}

// The parsed tree lives only while the envelope's fields are copied out of it, so the tree of
// a text up to this size is built in an arena that starts on the stack and is let go whole.
// Larger texts keep the ordinary allocator, so that a large message holds no more memory.
constexpr std::size_t arena_text_bytes = 64 * 1024;

}  // namespace

namespace detail {

std::expected<Envelope, WireError> envelope_from_tree(std::string_view text) {
    if (text.size() > MAX_MESSAGE_BYTES) {
        return std::unexpected(WireError::too_large(text.size()));
    }
    if (text.size() <= arena_text_bytes) {
        alignas(std::max_align_t) unsigned char buffer[16384];
        json::monotonic_resource arena(buffer, sizeof buffer);
        return read_text(text, json::storage_ptr(&arena));
    }
    return read_text(text, {});
}

}  // namespace detail

// Most messages are tool calls of the plain shape or streams' credits of the compact one, read
// without a tree; every other text, and every refusal, is the tree reader's.
std::expected<Envelope, WireError> Envelope::from_json(std::string_view text) {
    if (text.size() <= MAX_MESSAGE_BYTES) {
        std::expected<Envelope, WireError> env(std::in_place);
        if (detail::read_plain_call(text, *env)) {
            return env;
        }
        if (auto credit = read_flow_credit(text)) {
            return Envelope{
                .v = credit->v, .epoch = credit->epoch, .id = std::nullopt, .body = credit->credit};
        }
    }
    return detail::envelope_from_tree(text);
}

namespace {

// A call's answer, the message sent most, written straight from its fields: the same text as
// the writer gives (`detail::envelope_by_writer`), the fixed keys as they stand and the two
// texts escaped as the writer escapes them.
std::string call_result_text(Envelope const& e, CallResult const& m) {
    using namespace std::string_view_literals;
    std::string out;
    std::size_t const outcome = m.outcome ? m.outcome->size() : 0;
    out.reserve(64 + detail::encoded_size_hint(e.body) + outcome);
    out += "{\"v\":"sv;
    norvo_json::write_number(out, e.v);
    out += ",\"epoch\":"sv;
    norvo_json::write_number(out, e.epoch);
    if (e.id) {
        out += ",\"id\":"sv;
        norvo_json::write_number(out, *e.id);
    }
    out += ",\"t\":\""sv;
    out += tag(e.body);
    out += "\",\"payload\":"sv;
    norvo_json::write_escaped(out, m.payload);
    if (m.outcome) {
        out += ",\"outcome\":"sv;
        norvo_json::write_escaped(out, *m.outcome);
    }
    if (m.pieces != 0) {
        out += ",\"pieces\":"sv;
        norvo_json::write_number(out, m.pieces);
    }
    out += '}';
    return out;
}

std::expected<std::string, WireError> bounded(std::string out) {
    if (out.size() > MAX_MESSAGE_BYTES) {
        return std::unexpected(WireError::too_large(out.size()));
    }
    return out;
}

}  // namespace

namespace detail {

std::expected<std::string, WireError> envelope_by_writer(Envelope const& e) {
    std::string out;
    out.reserve(64 + detail::encoded_size_hint(e.body));
    norvo_json::Writer w(out);
    w.begin_object();
    w.field("v", e.v);
    w.field("epoch", e.epoch);
    w.field("id", e.id);
    w.field("t", tag(e.body));
    std::visit(
        [&w](auto const& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            if constexpr (detail::FlatRecord<K>) {
                norvo_json::Codec<K>::write_fields(w, kind);
            } else {
                detail::write_kind(w, kind);
            }
        },
        e.body);
    w.end_object();
    return bounded(std::move(out));
}

}  // namespace detail

std::expected<std::string, WireError> Envelope::to_json() const {
    if (auto const* result = std::get_if<CallResult>(&body)) {
        return bounded(call_result_text(*this, *result));
    }
    return detail::envelope_by_writer(*this);
}

}  // namespace norvo_wire

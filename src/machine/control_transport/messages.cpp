/*
 * Converts requests and events to and from JSON, writes answers as JSON, and wraps answers and
 * events into frames ready to send. encode gives the bare text, while encode_frame puts a
 * four-byte length in front and a zero attachment length behind. Both go through the same Codec
 * write functions, so text and frame carry the same JSON; encode_ok_frame builds that layout by
 * hand around a result that is already text. Reading accepts an object with named fields or an
 * array in field order.
 */
#include "machine/control_transport/messages.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "json/sorted_writer.hpp"

namespace norvo_machine::control_transport {

namespace {

template <class T>
std::string encode_with_codec(T const& message) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::Codec<T>::write(w, message);
    return out;
}

// The JSON is written after room for its length, which is filled in once it is known.
template <class Write>
std::string frame_with(std::size_t room, Write write) {
    std::string out(4, '\0');
    out.reserve(room);
    {
        norvo_json::Writer w(out);
        write(w);
    }
    // Counts the JSON alone, without the four bytes in front: 18 bytes of JSON give 00 00 00 12.
    auto const n = static_cast<std::uint32_t>(out.size() - 4);
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    // The attachment length that ends the frame: zero, so no bytes follow it.
    out.append(4, '\0');
    return out;
}

template <class T>
std::string frame_with_codec(T const& message) {
    // Most answers and events fit, so the text is seldom moved while it grows.
    return frame_with(2048,
                      [&](norvo_json::Writer& w) { norvo_json::Codec<T>::write(w, message); });
}

}  // namespace

std::string encode_frame(Answer const& answer) { return frame_with_codec(answer); }

std::string encode_frame(Event const& event) { return frame_with_codec(event); }

// The text must be one complete JSON value, as nothing here checks it. With id 7 and the text
// true, the JSON is {"id":7,"ok":true}, 18 bytes, and the frame is 26.
std::string encode_ok_frame(std::uint64_t id, std::string_view ok_json) {
    // As Codec<Answer> writes an `ok`, put together around the text: it was written by a
    // Writer, so it is UTF-8 already and is not scanned again.
    constexpr std::string_view open = "{\"id\":";
    constexpr std::string_view ok = ",\"ok\":";
    // A 64-bit id has at most 20 digits, so to_chars cannot run out of room and its error code
    // needs no check.
    std::array<char, 24> digits{};
    auto const end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
    std::string_view const number(digits.data(), static_cast<std::size_t>(end - digits.data()));
    std::size_t const json = open.size() + number.size() + ok.size() + ok_json.size() + 1;
    // Four bytes of length in front and four of attachment length behind.
    std::size_t const frame = json + 8;
    std::string out;
    // The count handed to the writer may be the grown capacity (libstdc++ 12), so the frame's
    // own size is what is kept.
    out.resize_and_overwrite(frame, [&](char* d, std::size_t) {
        auto const n = static_cast<std::uint32_t>(json);
        *d++ = static_cast<char>(n >> 24);
        *d++ = static_cast<char>(n >> 16);
        *d++ = static_cast<char>(n >> 8);
        *d++ = static_cast<char>(n);
        for (auto part : {open, number, ok, ok_json}) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!part.empty()) {
                std::memcpy(d, part.data(), part.size());
            }
            d += part.size();
        }
        *d++ = '}';
        std::memset(d, 0, 4);
        return frame;
    });
    return out;
}

std::optional<std::string_view> Event::topic_of(std::string_view name) {
    // The part before the first dot picks the topic; without a dot, find gives npos and the whole
    // name is taken. Both permission.x and plain permission give permissions, while permissions.x
    // gives nothing. The views returned are literals, so they outlive the name passed in.
    auto head = name.substr(0, name.find('.'));
    if (head == "status") {
        return "status";
    }
    if (head == "permission") {
        return "permissions";
    }
    if (head == "control") {
        return "control";
    }
    if (head == "audit") {
        return "audit";
    }
    if (head == "stage") {
        return "stage";
    }
    return std::nullopt;
}

std::string encode(Answer const& answer) { return encode_with_codec(answer); }

std::string encode(Event const& event) { return encode_with_codec(event); }

std::string encode(Request const& request) { return encode_with_codec(request); }

}  // namespace norvo_machine::control_transport

namespace norvo_json {

namespace ct = norvo_machine::control_transport;

namespace {

constexpr std::array<std::string_view, 3> request_fields{"id", "op", "args"};

}  // namespace

Result<ct::Request> Codec<ct::Request>::read(boost::json::value const& v) {
    if (auto const* a = v.if_array()) {
        // The array form holds the fields in order, and args may be left off: [7,"hello"] is
        // accepted, while [7] and an array of four are refused.
        if (a->size() < 2 || a->size() > 3) {
            return std::unexpected(invalid_length(a->size(), "struct Request with 3 elements"));
        }
        ct::Request r;
        auto id = Codec<std::uint64_t>::read((*a)[0]);
        if (!id) {
            return std::unexpected(std::move(id).error().at_index(0));
        }
        auto op = Codec<std::string>::read((*a)[1]);
        if (!op) {
            return std::unexpected(std::move(op).error().at_index(1));
        }
        r.id = *id;
        r.op = std::move(*op);
        if (a->size() == 3) {
            r.args = (*a)[2];
        }
        return r;
    }
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Request", request_fields));
    ct::Request r;
    r.id = NORVO_TRY(o.required<std::uint64_t>("id"));
    r.op = NORVO_TRY(o.required<std::string>("op"));
    // A missing args is no error: the request keeps its default value.
    if (auto const* args = o.find("args")) {
        r.args = *args;
    }
    return r;
}

void Codec<ct::Request>::write(Writer& w, ct::Request const& r) {
    w.begin_object();
    w.field("id", r.id);
    w.field("op", std::string_view(r.op));
    w.key("args");
    // Written even when the request came without args, so the encoded object has all three fields.
    norvo_json::write_sorted(w, r.args);
    w.end_object();
}

void Codec<ct::Answer>::write(Writer& w, ct::Answer const& a) {
    w.begin_object();
    w.field("id", a.id);
    // The variant picks the key, so an answer carries either ok or err, never both.
    if (auto const* ok = std::get_if<boost::json::value>(&a.result)) {
        w.key("ok");
        norvo_json::write_sorted(w, *ok);
    } else {
        w.field("err", std::get<norvo_tools::ToolError>(a.result));
    }
    w.end_object();
}

namespace {

constexpr std::array<std::string_view, 2> event_fields{"event", "data"};

}  // namespace

Result<ct::Event> Codec<ct::Event>::read(boost::json::value const& v) {
    if (auto const* a = v.if_array()) {
        // Both elements are needed, unlike a request's args: an event without data is refused in
        // the array form and in the object form.
        if (a->size() != 2) {
            return std::unexpected(invalid_length(a->size(), "struct Event with 2 elements"));
        }
        auto name = Codec<std::string>::read((*a)[0]);
        if (!name) {
            return std::unexpected(std::move(name).error().at_index(0));
        }
        return ct::Event{std::move(*name), (*a)[1]};
    }
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Event", event_fields));
    ct::Event e;
    e.event = NORVO_TRY(o.required<std::string>("event"));
    e.data = NORVO_TRY(o.required<boost::json::value>("data"));
    return e;
}

void Codec<ct::Event>::write(Writer& w, ct::Event const& e) {
    w.begin_object();
    w.field("event", std::string_view(e.event));
    w.key("data");
    norvo_json::write_sorted(w, e.data);
    w.end_object();
}

}  // namespace norvo_json

/*
 * Translates between the typed requests and replies of the desktop helper and their JSON text.
 * `write_request` and `read_response` serve the requesting end, `write_response` produces what
 * `read_response` accepts, and `debug` renders a reply for error messages. Reading goes from the
 * outside in: the `ok` or `err` envelope, then `kind`, then the `data` that this kind calls for,
 * with the path to a bad value assembled as an error travels back out. The variant index ties the
 * types to the name tables, so the order of alternatives, tables and `switch` cases must agree.
 */
#include "computer/helper_proto.hpp"

#include <array>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "tools/payload.hpp"

namespace norvo_computer::helper::proto {

namespace json = boost::json;
using norvo_json::Result;
using norvo_json::Writer;
using norvo_tools::Payload;

// Takes exactly two numbers, x first. An error in one of them carries its index, 0 or 1, and the
// first bad one ends the read.
Result<ScreenPoint> read_point(json::value const& v) {
    if (!v.is_array()) {
        return std::unexpected(norvo_json::invalid_type(v, "an array of two numbers"));
    }
    auto const& a = v.as_array();
    if (a.size() != 2) {
        return std::unexpected(norvo_json::invalid_length(a.size(), "an array of two numbers"));
    }
    std::array<double, 2> xy{};
    for (std::size_t i = 0; i < 2; ++i) {
        auto d = norvo_json::Codec<double>::read(a[i]);
        if (!d) {
            return std::unexpected(std::move(d).error().at_index(i));
        }
        xy[i] = *d;
    }
    return ScreenPoint{xy[0], xy[1]};
}

namespace {

// Joins several lambdas into one visitor for `std::visit`. A visitor must handle every
// alternative, so a new request or reply type without its own lambda does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

template <class... F>
Overload(F...) -> Overload<F...>;

void write_point(Writer& w, ScreenPoint p) {
    w.begin_array();
    w.number(p.x);
    w.number(p.y);
    w.end_array();
}

// The key is written even without a value, as `null`, so the set of keys in a message does not
// depend on which options are set. `nullable` reads both forms.
template <class T>
void write_optional(Writer& w, std::string_view key, std::optional<T> const& v) {
    w.key(key);
    if (v) {
        w.element(*v);
    } else {
        w.null();
    }
}

// Enums travel as the words that `Payload` defines, not as numbers, so reordering an enum does not
// change the messages.
template <class E>
void write_choice(Writer& w, std::string_view key, E v) {
    w.key(key);
    w.string(Payload<E>::spelling(v));
}

// The pieces of a message are read with ObjectReader-like steps that keep the failing key in the
// error's path.
template <class F>
auto in_key(std::string_view key, F&& read) -> decltype(read()) {
    auto r = read();
    if (!r) {
        return std::unexpected(std::move(r).error().in_key(key));
    }
    return r;
}

// Returns a pointer into `v` without copying, so `v` must outlive it. `expected` is used only in
// the error text.
Result<json::object const*> object_of(json::value const& v, std::string_view expected) {
    if (!v.is_object()) {
        return std::unexpected(norvo_json::invalid_type(v, expected));
    }
    return &v.as_object();
}

// Null means that the key is absent. A key present with a JSON null gives a valid pointer, and the
// callers that treat both alike test for that themselves.
json::value const* find(json::object const& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// An absent key and a wrong value give different errors. A JSON null counts as present and is left
// to the codec to judge.
template <class T>
Result<T> required(json::object const& o, std::string_view key) {
    auto const* v = find(o, key);
    if (v == nullptr) {
        return std::unexpected(norvo_json::missing_field(key));
    }
    return in_key(key, [&] { return norvo_json::Codec<T>::read(*v); });
}

// An absent key and an explicit null both read as no value; a value of the wrong type is still an
// error and not silently dropped.
template <class T>
Result<std::optional<T>> nullable(json::object const& o, std::string_view key) {
    auto const* v = find(o, key);
    if (v == nullptr || v->is_null()) {
        return std::optional<T>{};
    }
    auto r = in_key(key, [&] { return norvo_json::Codec<T>::read(*v); });
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    return std::optional<T>(std::move(*r));
}

template <class T>
Result<T> payload(json::value const& v) {
    return Payload<T>::read(v);
}

// The first bad element fails the whole list, with its position in the error; no partial list is
// returned. An empty array is valid and gives an empty vector.
template <class T>
Result<std::vector<T>> payload_list(json::value const& v) {
    if (!v.is_array()) {
        return std::unexpected(norvo_json::invalid_type(v, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(v.as_array().size());
    std::size_t i = 0;
    for (auto const& e : v.as_array()) {
        auto r = Payload<T>::read(e);
        if (!r) {
            return std::unexpected(std::move(r).error().at_index(i));
        }
        out.push_back(std::move(*r));
        ++i;
    }
    return out;
}

// The writing counterpart of `payload_list`; it keeps the order of the elements.
template <class T>
json::value payload_list_value(std::vector<T> const& list) {
    json::array a;
    for (auto const& e : list) {
        a.push_back(Payload<T>::write(e));
    }
    return a;
}

// Works like `required`, but for types whose JSON form is defined by `Payload` and not by a
// `Codec`.
template <class T>
Result<T> payload_key(json::object const& o, std::string_view key) {
    auto const* v = find(o, key);
    if (v == nullptr) {
        return std::unexpected(norvo_json::missing_field(key));
    }
    return in_key(key, [&] { return Payload<T>::read(*v); });
}

// `nullable` for a point: it needs its own function because points are read by `read_point` and
// not through a codec.
Result<std::optional<ScreenPoint>> read_nullable_point(json::object const& o,
                                                       std::string_view key) {
    auto const* v = find(o, key);
    if (v == nullptr || v->is_null()) {
        return std::optional<ScreenPoint>{};
    }
    auto p = in_key(key, [&] { return read_point(*v); });
    if (!p) {
        return std::unexpected(std::move(p).error());
    }
    return std::optional<ScreenPoint>(*p);
}

// Differs from `read_point` in taking 32-bit integers instead of doubles. Negative values are
// valid: `[-1920, 0]` gives the pair -1920 and 0.
Result<std::pair<std::int32_t, std::int32_t>> read_origin(json::value const& v) {
    if (!v.is_array()) {
        return std::unexpected(norvo_json::invalid_type(v, "an array of two integers"));
    }
    auto const& a = v.as_array();
    if (a.size() != 2) {
        return std::unexpected(norvo_json::invalid_length(a.size(), "an array of two integers"));
    }
    auto x = norvo_json::Codec<std::int32_t>::read(a[0]);
    if (!x) {
        return std::unexpected(std::move(x).error().at_index(0));
    }
    auto y = norvo_json::Codec<std::int32_t>::read(a[1]);
    if (!y) {
        return std::unexpected(std::move(y).error().at_index(1));
    }
    return std::pair{*x, *y};
}

// Fields are read in a fixed order and the first failure ends the read, so a message with several
// faults reports one. Keys that are not looked up here are ignored, which lets a helper send
// additional ones.
Result<WireProbe> read_probe(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "struct WireProbe"));
    WireProbe p;
    auto const* displays = find(*o, "displays");
    if (displays == nullptr) {
        return std::unexpected(norvo_json::missing_field("displays"));
    }
    p.displays =
        NORVO_TRY(in_key("displays", [&] { return payload_list<tc::DisplayInfo>(*displays); }));
    // These two may be absent or null, and the probe still reads; the other fields are mandatory.
    p.frontmost_app = NORVO_TRY(nullable<std::string>(*o, "frontmost_app"));
    p.cursor = NORVO_TRY(read_nullable_point(*o, "cursor"));
    p.locked = NORVO_TRY(required<bool>(*o, "locked"));
    p.permissions = NORVO_TRY(payload_key<tc::Permissions>(*o, "permissions"));
    return p;
}

// Describes the picture only; the pixels follow as the attachment of the message. Whether their
// number suits the width and height is checked by the client and not here.
Result<WireFrame> read_frame(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "struct WireFrame"));
    WireFrame f;
    f.width = NORVO_TRY(required<std::uint32_t>(*o, "width"));
    f.height = NORVO_TRY(required<std::uint32_t>(*o, "height"));
    f.display = NORVO_TRY(required<std::uint32_t>(*o, "display"));
    f.scale = NORVO_TRY(required<double>(*o, "scale"));
    auto const* origin = find(*o, "origin");
    if (origin == nullptr) {
        return std::unexpected(norvo_json::missing_field("origin"));
    }
    auto xy = NORVO_TRY(in_key("origin", [&] { return read_origin(*origin); }));
    f.origin_x = xy.first;
    f.origin_y = xy.second;
    return f;
}

// `window` and `truncated` may be missing or null; `text` and `elements` may not.
Result<WireTree> read_tree(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "struct WireTree"));
    WireTree t;
    t.window = NORVO_TRY(nullable<std::uint64_t>(*o, "window"));
    t.text = NORVO_TRY(required<std::string>(*o, "text"));
    t.elements = NORVO_TRY(required<std::uint32_t>(*o, "elements"));
    t.truncated = NORVO_TRY(nullable<std::string>(*o, "truncated"));
    return t;
}

// Reads the protocol number without judging it. `HelperClient::connect` compares it, so a helper
// with another number can still be reported with that number.
Result<reply::Pong> read_pong(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "struct Pong"));
    reply::Pong p;
    p.protocol = NORVO_TRY(required<std::uint32_t>(*o, "protocol"));
    p.backend = NORVO_TRY(required<std::string>(*o, "backend"));
    p.version = NORVO_TRY(required<std::string>(*o, "version"));
    return p;
}

// The position in this table is the kind's number in `read_body` and also the index of its type in
// `Reply`, which `write_response` uses to look up the name. Inserting a kind in the middle shifts
// all three.
constexpr std::array<std::string_view, 10> kinds = {
    "unit", "pong", "probe", "frame", "windows", "tree", "position", "cursor", "app", "asked"};

// The names that `debug` prints, in the same order as `kinds`.
constexpr std::array<std::string_view, 10> kind_types = {
    "Unit", "Pong", "Probe", "Frame", "Windows", "Tree", "Position", "Cursor", "App", "Asked"};

// `kind` is an index into `kinds`; `data` is null when the key is absent.
Result<Reply> read_body(std::size_t kind, json::value const* data) {
    // Only these kinds may leave `data` out; it then reads as no value.
    bool nullable_kind = kind == 0 || kind == 6 || kind == 7 || kind == 8;
    if (data == nullptr && !nullable_kind) {
        return std::unexpected(norvo_json::missing_field("data"));
    }
    // Gives the reference below something to bind to when `data` is absent, so that the cases test
    // for null alone. Being static, it outlives the reference.
    static json::value const null_value;
    json::value const& d = data == nullptr ? null_value : *data;
    switch (kind) {
        case 0:
            // A unit reply that does carry data is refused, not ignored.
            if (!d.is_null()) {
                return std::unexpected(norvo_json::invalid_type(d, "unit"));
            }
            return Reply{reply::Unit{}};
        case 1:
            return Reply{NORVO_TRY(read_pong(d))};
        case 2:
            return Reply{reply::Probe{NORVO_TRY(read_probe(d))}};
        case 3:
            return Reply{reply::Frame{NORVO_TRY(read_frame(d))}};
        case 4:
            return Reply{reply::Windows{NORVO_TRY(payload_list<tc::WindowInfo>(d))}};
        case 5:
            return Reply{reply::Tree{NORVO_TRY(read_tree(d))}};
        case 6:
            // Null is a valid position here: it becomes a reply without a point, and the caller
            // decides whether that is acceptable.
            if (d.is_null()) {
                return Reply{reply::Position{}};
            }
            return Reply{reply::Position{NORVO_TRY(read_point(d))}};
        case 7:
            if (d.is_null()) {
                return Reply{reply::Cursor{}};
            }
            // This point is converted by `Payload<tc::Point>`, as in `write_body`, while the
            // cursor inside a probe is a two-number array read by `read_point`. The two paths are
            // not interchangeable.
            return Reply{reply::Cursor{NORVO_TRY(payload<tc::Point>(d))}};
        // No null test is needed in this case, as null is handed to the codec for an optional
        // string.
        case 8:
            return Reply{
                reply::App{NORVO_TRY(norvo_json::Codec<std::optional<std::string>>::read(d))}};
        // Index 9, `asked`. A kind appended to `kinds` would also land here and be read as a bool
        // until it has its own case.
        default:
            return Reply{reply::Asked{NORVO_TRY(norvo_json::Codec<bool>::read(d))}};
    }
}

// `kind` is resolved first because it decides how `data` is read and whether it may be left out.
// The order of the two keys in the text does not matter.
Result<Reply> read_reply(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "adjacently tagged enum Reply"));
    auto const* kind_value = find(*o, "kind");
    if (kind_value == nullptr) {
        return std::unexpected(norvo_json::missing_field("kind"));
    }
    auto kind =
        NORVO_TRY(in_key("kind", [&] { return norvo_json::read_variant(*kind_value, kinds); }));
    return in_key("data", [&] { return read_body(kind, find(*o, "data")); });
}

constexpr std::array<std::string_view, 2> response_keys = {"ok", "err"};

// The envelope must have exactly one key, so a message with both `ok` and `err` is refused instead
// of one of them winning.
Result<Response> read_response_value(json::value const& v) {
    auto o = NORVO_TRY(object_of(v, "enum Response"));
    // Must come before `begin()` is dereferenced below, since an empty object has no first member.
    if (o->size() != 1) {
        return std::unexpected(
            norvo_json::invalid_value("an object with " + std::to_string(o->size()) + " keys",
                                      "an object with exactly one key, `ok` or `err`"));
    }
    auto const& member = *o->begin();
    auto key = std::string_view(member.key());
    if (key == "ok") {
        auto r = NORVO_TRY(in_key("ok", [&] { return read_reply(member.value()); }));
        return Response{std::move(r)};
    }
    if (key == "err") {
        auto e = NORVO_TRY(
            in_key("err", [&] { return norvo_json::Codec<ToolError>::read(member.value()); }));
        return Response{std::move(e)};
    }
    // Reached with a single key that is neither of the two; the error receives the accepted names.
    return std::unexpected(norvo_json::unknown_variant(key, response_keys));
}

}  // namespace

// Indexed by the variant's position, so `op_names` must list the operations in the order of the
// alternatives of `Request`.
std::string_view op_name(Request const& request) { return op_names[request.index()]; }

// Decides what `HelperClient::call` does after a broken connection: a fully written request from
// this list is reported as `not_dispatched`, while one outside it may be sent again. A new
// operation that clicks, types or opens something must be added here, or it could be carried out
// twice.
bool is_input(Request const& request) {
    return std::holds_alternative<op::UiAct>(request) ||
           std::holds_alternative<op::PointerMove>(request) ||
           std::holds_alternative<op::PointerButton>(request) ||
           std::holds_alternative<op::Scroll>(request) ||
           std::holds_alternative<op::Key>(request) ||
           std::holds_alternative<op::TypeText>(request) ||
           std::holds_alternative<op::Open>(request);
}

// Produces one flat object: `op` first, then the operation's own fields beside it. A scroll at
// (10.5, 20.25) by 0 and -3 has `"at":[10.5,20.25],"dx":0,"dy":-3` after its `op`. Operations
// without parameters add nothing, so `op` is the whole message.
std::string write_request(Request const& request) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.field("op", op_name(request));
    std::visit(Overload{
                   [](op::Ping const&) {},
                   [](op::Probe const&) {},
                   [&](op::Capture const& c) {
                       // The target is an object with a single key that also tells its type:
                       // `{"display":1}` or `{"window":7}`.
                       w.key("target");
                       w.begin_object();
                       std::visit(
                           Overload{[&](backend::DisplayTarget d) { w.field("display", d.id); },
                                    [&](backend::WindowTarget t) { w.field("window", t.id); }},
                           c.target);
                       w.end_object();
                       w.field("cursor", c.cursor);
                   },
                   [](op::Windows const&) {},
                   [&](op::Tree const& t) {
                       // No window is sent as null and not left out, which keeps it distinct from
                       // a window with the id 0.
                       write_optional(w, "window", t.window);
                       w.field("depth", t.depth);
                       w.field("max_elements", t.max_elements);
                   },
                   [&](op::ElementCenter const& e) { w.field("element", e.element); },
                   [&](op::AppOf const& a) {
                       write_optional(w, "window", a.window);
                       write_optional(w, "element", a.element);
                   },
                   [&](op::UiAct const& a) {
                       w.field("element", a.element);
                       write_choice(w, "action", a.action);
                       write_optional(w, "value", a.value);
                   },
                   [&](op::PointerMove const& m) {
                       w.key("to");
                       write_point(w, m.to);
                   },
                   [&](op::PointerButton const& b) {
                       write_choice(w, "button", b.button);
                       w.field("down", b.down);
                       w.key("at");
                       write_point(w, b.at);
                   },
                   [&](op::Scroll const& s) {
                       w.key("at");
                       write_point(w, s.at);
                       w.field("dx", s.dx);
                       w.field("dy", s.dy);
                   },
                   [&](op::Key const& k) {
                       w.field("key", k.key);
                       w.key("modifiers");
                       w.begin_array();
                       // The order given by the caller is kept, and no modifiers gives an empty
                       // array, not null.
                       for (auto m : k.modifiers) {
                           w.string(Payload<tc::Modifier>::spelling(m));
                       }
                       w.end_array();
                       w.field("down", k.down);
                   },
                   [&](op::TypeText const& t) {
                       w.field("text", t.text);
                       write_choice(w, "method", t.method);
                   },
                   [&](op::Open const& o) {
                       write_optional(w, "app", o.app);
                       write_optional(w, "path", o.path);
                       w.field("background", o.background);
                   },
                   [](op::ReleaseAll const&) {},
                   [](op::Cursor const&) {},
                   [&](op::RequestPermission const& p) { w.field("permission", p.permission); },
               },
               request);
    w.end_object();
    return out;
}

// Text that is not JSON fails at once with the parser's error. Text that parses but has the wrong
// shape fails in `read_response_value`, and that error goes through `locate` together with the
// same text before it is returned.
norvo_json::Result<Response> read_response(std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto r = read_response_value(*v);
    if (!r) {
        auto e = std::move(r).error();
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

namespace {

// Adds the `data` member to an object that the caller has already opened and will close. This lets
// `write_response` put it beside `kind` and `debug` write it alone. A unit reply writes no member
// at all, which `read_body` accepts for that kind.
void write_body(Writer& w, Reply const& reply) {
    std::visit(Overload{
                   [&](reply::Unit const&) {},
                   [&](reply::Pong const& p) {
                       w.key("data");
                       w.begin_object();
                       w.field("protocol", p.protocol);
                       w.field("backend", p.backend);
                       w.field("version", p.version);
                       w.end_object();
                   },
                   [&](reply::Probe const& p) {
                       w.key("data");
                       w.begin_object();
                       w.key("displays");
                       w.value(payload_list_value(p.probe.displays));
                       write_optional(w, "frontmost_app", p.probe.frontmost_app);
                       w.key("cursor");
                       // Written out by hand because `write_optional` passes its value to
                       // `Writer::element`, while points are written by `write_point`.
                       if (p.probe.cursor) {
                           write_point(w, *p.probe.cursor);
                       } else {
                           w.null();
                       }
                       w.field("locked", p.probe.locked);
                       w.key("permissions");
                       w.value(Payload<tc::Permissions>::write(p.probe.permissions));
                       w.end_object();
                   },
                   [&](reply::Frame const& f) {
                       w.key("data");
                       w.begin_object();
                       w.field("width", f.frame.width);
                       w.field("height", f.frame.height);
                       w.field("display", f.frame.display);
                       w.field("scale", f.frame.scale);
                       w.key("origin");
                       w.begin_array();
                       // The braces allow only a widening conversion, so the full 32-bit range is
                       // kept, negative origins included.
                       w.number(std::int64_t{f.frame.origin_x});
                       w.number(std::int64_t{f.frame.origin_y});
                       w.end_array();
                       w.end_object();
                   },
                   [&](reply::Windows const& ws) {
                       w.key("data");
                       w.value(payload_list_value(ws.windows));
                   },
                   [&](reply::Tree const& t) {
                       w.key("data");
                       w.begin_object();
                       write_optional(w, "window", t.tree.window);
                       w.field("text", t.tree.text);
                       w.field("elements", t.tree.elements);
                       write_optional(w, "truncated", t.tree.truncated);
                       w.end_object();
                   },
                   [&](reply::Position const& p) {
                       w.key("data");
                       // A missing point is written as an explicit null, so `data` stays present;
                       // on reading, null and an absent key mean the same for this kind.
                       if (p.at) {
                           write_point(w, *p.at);
                       } else {
                           w.null();
                       }
                   },
                   [&](reply::Cursor const& c) {
                       w.key("data");
                       if (c.at) {
                           w.value(Payload<tc::Point>::write(*c.at));
                       } else {
                           w.null();
                       }
                   },
                   [&](reply::App const& a) { write_optional(w, "data", a.name); },
                   [&](reply::Asked const& a) { w.field("data", a.asked); },
               },
               reply);
}

}  // namespace

// Gives the type name followed by the JSON of its data in brackets, with no limit on the length,
// so a large tree is quoted whole.
std::string debug(Reply const& reply) {
    std::string body;
    Writer w(body);
    w.begin_object();
    write_body(w, reply);
    w.end_object();
    std::string out(kind_types[reply.index()]);
    // The body is the `data` value alone.
    constexpr std::string_view prefix = "{\"data\":";
    // A body longer than the prefix and its closing brace has data to show. `{"data":true}` has 13
    // characters: the 8 of the prefix and the final brace are cut, 4 remain, and the result is
    // `Asked(true)`. A unit reply leaves `{}`, 2 characters, and prints as `Unit`. The slice
    // relies on the writer putting no spaces around the key.
    if (body.size() > prefix.size() + 1) {
        out += "(";
        out += body.substr(prefix.size(), body.size() - prefix.size() - 1);
        out += ")";
    }
    return out;
}

// Mirrors `read_response_value`: one outer key, with the kind looked up by variant index. An asked
// reply becomes `{"ok":{"kind":"asked","data":true}}` and a unit reply `{"ok":{"kind":"unit"}}`.
// Attachment bytes are not part of this text.
std::string write_response(Response const& response) {
    std::string out;
    Writer w(out);
    w.begin_object();
    if (auto const* r = std::get_if<Reply>(&response)) {
        w.key("ok");
        w.begin_object();
        w.field("kind", kinds[r->index()]);
        write_body(w, *r);
        w.end_object();
    } else {
        // A response that holds no reply is taken to hold a `ToolError`; `std::get` would throw
        // for anything else.
        w.field("err", std::get<ToolError>(response));
    }
    w.end_object();
    return out;
}

}  // namespace norvo_computer::helper::proto

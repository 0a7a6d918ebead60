#include "eye-macos/request.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "tools/payload.hpp"

namespace norvo_computer::helper::server {

namespace json = boost::json;
namespace op = proto::op;
namespace tc = norvo_tools::computer;
using norvo_json::Result;
using norvo_tools::Payload;
using proto::Request;
using proto::ScreenPoint;

namespace {

json::value const* find(json::object const& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

template <class T>
Result<T> tagged(std::string_view key, Result<T> r) {
    if (!r) {
        return std::unexpected(std::move(r).error().in_key(key));
    }
    return r;
}

template <class T, class Read>
Result<T> required_with(json::object const& o, std::string_view key, Read read) {
    auto const* v = find(o, key);
    if (v == nullptr) {
        return std::unexpected(norvo_json::missing_field(key));
    }
    return tagged<T>(key, read(*v));
}

template <class T, class Read>
Result<std::optional<T>> optional_with(json::object const& o, std::string_view key, Read read) {
    auto const* v = find(o, key);
    if (v == nullptr || v->is_null()) {
        return std::optional<T>{};
    }
    auto r = tagged<T>(key, read(*v));
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    return std::optional<T>(std::move(*r));
}

template <class T>
Result<T> required(json::object const& o, std::string_view key) {
    return required_with<T>(o, key,
                            [](json::value const& v) { return norvo_json::Codec<T>::read(v); });
}

template <class T>
Result<std::optional<T>> optional(json::object const& o, std::string_view key) {
    return optional_with<T>(o, key,
                            [](json::value const& v) { return norvo_json::Codec<T>::read(v); });
}

template <class E>
Result<E> choice(json::object const& o, std::string_view key) {
    return required_with<E>(o, key, [](json::value const& v) { return Payload<E>::read(v); });
}

Result<ScreenPoint> required_point(json::object const& o, std::string_view key) {
    return required_with<ScreenPoint>(o, key, proto::read_point);
}

constexpr std::array<std::string_view, 2> target_keys = {"display", "window"};

Result<backend::CaptureTarget> target(json::value const& v) {
    if (!v.is_object()) {
        return std::unexpected(norvo_json::invalid_type(v, "enum WireTarget"));
    }
    auto const& o = v.as_object();
    if (o.size() != 1) {
        return std::unexpected(
            norvo_json::invalid_value("an object with " + std::to_string(o.size()) + " keys",
                                      "an object with exactly one key, `display` or `window`"));
    }
    auto const& member = *o.begin();
    auto key = std::string_view(member.key());
    if (key == "display") {
        auto id = NORVO_TRY(tagged(key, norvo_json::Codec<std::uint32_t>::read(member.value())));
        return backend::CaptureTarget{backend::DisplayTarget{id}};
    }
    if (key == "window") {
        auto id = NORVO_TRY(tagged(key, norvo_json::Codec<std::uint64_t>::read(member.value())));
        return backend::CaptureTarget{backend::WindowTarget{id}};
    }
    return std::unexpected(norvo_json::unknown_variant(key, target_keys));
}

Result<std::vector<tc::Modifier>> modifiers(json::value const& v) {
    if (!v.is_array()) {
        return std::unexpected(norvo_json::invalid_type(v, "a sequence"));
    }
    std::vector<tc::Modifier> out;
    std::size_t i = 0;
    for (auto const& e : v.as_array()) {
        auto m = Payload<tc::Modifier>::read(e);
        if (!m) {
            return std::unexpected(std::move(m).error().at_index(i));
        }
        out.push_back(*m);
        ++i;
    }
    return out;
}

using norvo_computer::helper::proto::op_names;

Result<Request> body(std::size_t index, json::object const& o) {
    switch (index) {
        case 0:
            return Request{op::Ping{}};
        case 1:
            return Request{op::Probe{}};
        case 2: {
            op::Capture c;
            c.target = NORVO_TRY(required_with<backend::CaptureTarget>(o, "target", target));
            c.cursor = NORVO_TRY(required<bool>(o, "cursor"));
            return Request{c};
        }
        case 3:
            return Request{op::Windows{}};
        case 4: {
            op::Tree t;
            t.window = NORVO_TRY(optional<std::uint64_t>(o, "window"));
            t.depth = NORVO_TRY(required<std::uint32_t>(o, "depth"));
            t.max_elements = NORVO_TRY(required<std::uint32_t>(o, "max_elements"));
            return Request{t};
        }
        case 5:
            return Request{op::ElementCenter{NORVO_TRY(required<std::string>(o, "element"))}};
        case 6: {
            op::AppOf a;
            a.window = NORVO_TRY(optional<std::uint64_t>(o, "window"));
            a.element = NORVO_TRY(optional<std::string>(o, "element"));
            return Request{std::move(a)};
        }
        case 7: {
            op::UiAct a;
            a.element = NORVO_TRY(required<std::string>(o, "element"));
            a.action = NORVO_TRY(choice<tc::UiAction>(o, "action"));
            a.value = NORVO_TRY(optional<std::string>(o, "value"));
            return Request{std::move(a)};
        }
        case 8:
            return Request{op::PointerMove{NORVO_TRY(required_point(o, "to"))}};
        case 9: {
            op::PointerButton b;
            b.button = NORVO_TRY(choice<tc::Button>(o, "button"));
            b.down = NORVO_TRY(required<bool>(o, "down"));
            b.at = NORVO_TRY(required_point(o, "at"));
            return Request{b};
        }
        case 10: {
            op::Scroll s;
            s.at = NORVO_TRY(required_point(o, "at"));
            s.dx = NORVO_TRY(required<std::int32_t>(o, "dx"));
            s.dy = NORVO_TRY(required<std::int32_t>(o, "dy"));
            return Request{s};
        }
        case 11: {
            op::Key k;
            k.key = NORVO_TRY(required<std::string>(o, "key"));
            k.down = NORVO_TRY(required<bool>(o, "down"));
            k.modifiers =
                NORVO_TRY(required_with<std::vector<tc::Modifier>>(o, "modifiers", modifiers));
            return Request{std::move(k)};
        }
        case 12: {
            op::TypeText t;
            t.text = NORVO_TRY(required<std::string>(o, "text"));
            t.method = NORVO_TRY(choice<tc::TypeMethod>(o, "method"));
            return Request{std::move(t)};
        }
        case 13: {
            op::Open r;
            r.app = NORVO_TRY(optional<std::string>(o, "app"));
            r.path = NORVO_TRY(optional<std::string>(o, "path"));
            r.background = NORVO_TRY(required<bool>(o, "background"));
            return Request{std::move(r)};
        }
        case 14:
            return Request{op::ReleaseAll{}};
        case 15:
            return Request{op::Cursor{}};
        default:
            return Request{
                op::RequestPermission{NORVO_TRY(required<std::string>(o, "permission"))}};
    }
}

Result<Request> request(json::value const& v) {
    if (!v.is_object()) {
        return std::unexpected(norvo_json::invalid_type(v, "internally tagged enum Request"));
    }
    auto const& o = v.as_object();
    auto const* tag = find(o, "op");
    if (tag == nullptr) {
        return std::unexpected(norvo_json::missing_field("op"));
    }
    auto index = NORVO_TRY(tagged("op", norvo_json::read_variant(*tag, op_names)));
    return body(index, o);
}

}  // namespace

Result<Request> read_request(std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto r = request(*v);
    if (!r) {
        auto e = std::move(r).error();
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

}  // namespace norvo_computer::helper::server

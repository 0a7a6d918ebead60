#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "tools/payload.hpp"

/// The one description of each payload record drives its reader, its writer and its schema.
///
/// A record R describes itself with `Record<R>`:
///   static constexpr std::string_view name, description;
///   static inline auto const fields = std::tuple{field(...), ...};   // declaration order
///   optionally `refuse_unknown = true` and `flattened = &R::member` (a record whose keys stand
///   in R's own object, read from the keys R leaves over once the object has ended).
/// Defaults are the member initialisers of R: a reader starts from R{}.
namespace norvo_tools::detail {

namespace json = boost::json;
using norvo_json::Error;
using norvo_json::Result;

/// Named schemas collected while one root is described; written under the root's "$defs".
struct Defs {
    std::map<std::string, json::value, std::less<>> entries;

    /// Registers `name` (built once by `build`) and returns {"$ref": "#/$defs/<name>"}.
    template <class F>
    json::value ref(std::string_view name, F&& build) {
        if (!entries.contains(name)) {
            entries.emplace(std::string(name), json::value());
            json::value body = build();
            entries.find(name)->second = std::move(body);
        }
        json::object r;
        r["$ref"] = "#/$defs/" + std::string(name);
        return r;
    }
};

/// The schema of an optional value: null admitted as the schema's kind asks.
json::value nullable(json::value schema);

/// A copy of `v` whose objects, at every depth, hold their keys in ascending byte order.
json::value sorted(json::value const& v);

/// An object rebuilt with its keys in ascending byte order (members already sorted inside).
json::object sorted_object(json::object&& o);

/// The root schema of a record: its body with "title", "$schema" and "$defs".
json::value root_schema(json::object body, std::string_view name, Defs& defs);

/// Reads a choice: a string that is one of `spellings`, or an object with that spelling as its
/// one key and null as its value.
Result<std::size_t> read_choice(json::value const& v, std::span<std::string_view const> spellings);

/// Sets the line and column of a reader failure in `text`, the argument text it came from.
void place_error(std::string_view text, Error& e);

/// "{}" for an argument text that is empty or only white space, else the text.
std::string_view args_text(std::string_view text);

// Shapes: the schema, reader and writer of each member type.

template <class T>
struct Shape {
    static json::value schema(Defs& d) { return Payload<T>::schema(d); }

    static Result<T> read(json::value const& v) { return Payload<T>::read(v); }

    static json::value write(T const& v) { return Payload<T>::write(v); }
};

template <>
struct Shape<std::string> {
    static json::value schema(Defs&) { return json::object{{"type", "string"}}; }

    static Result<std::string> read(json::value const& v) {
        return norvo_json::Codec<std::string>::read(v);
    }

    static json::value write(std::string const& v) { return json::string(v); }
};

template <>
struct Shape<bool> {
    static json::value schema(Defs&) { return json::object{{"type", "boolean"}}; }

    static Result<bool> read(json::value const& v) { return norvo_json::Codec<bool>::read(v); }

    static json::value write(bool v) { return v; }
};

template <class I>

requires(std::integral<I> && !std::is_same_v<I, bool>) struct Shape<I> {
    static json::value schema(Defs&) {
        json::object o{{"type", "integer"}};
        if constexpr (std::is_same_v<I, std::uint8_t>) {
            o["format"] = "uint8";
            o["minimum"] = 0;
            o["maximum"] = 255;
        } else if constexpr (std::is_same_v<I, std::uint16_t>) {
            o["format"] = "uint16";
            o["minimum"] = 0;
            o["maximum"] = 65535;
        } else if constexpr (std::is_same_v<I, std::uint32_t>) {
            o["format"] = "uint32";
            o["minimum"] = 0;
        } else if constexpr (std::is_same_v<I, std::uint64_t>) {
            o["format"] = "uint64";
            o["minimum"] = 0;
        } else {
            static_assert(std::is_same_v<I, std::int32_t>, "no payload uses this integer type");
            o["format"] = "int32";
        }
        return o;
    }

    static Result<I> read(json::value const& v) { return norvo_json::Codec<I>::read(v); }

    static json::value write(I v) {
        if constexpr (std::is_signed_v<I>) {
            return static_cast<std::int64_t>(v);
        } else {
            return static_cast<std::uint64_t>(v);
        }
    }
};

template <>
struct Shape<double> {
    static json::value schema(Defs&) {
        return json::object{{"type", "number"}, {"format", "double"}};
    }

    static Result<double> read(json::value const& v) { return norvo_json::Codec<double>::read(v); }

    /// A value that is not finite has no JSON form and is written as null.
    static json::value write(double v) {
        if (!std::isfinite(v)) {
            return nullptr;
        }
        return v;
    }
};

/// Any JSON value.
template <>
struct Shape<json::value> {
    static json::value schema(Defs&) { return true; }

    static Result<json::value> read(json::value const& v) { return v; }

    static json::value write(json::value const& v) { return sorted(v); }
};

template <class T>
struct Shape<std::vector<T>> {
    static json::value schema(Defs& d) {
        json::object o{{"type", "array"}};
        o["items"] = Shape<T>::schema(d);
        return o;
    }

    static Result<std::vector<T>> read(json::value const& v) {
        auto const* a = v.if_array();
        if (a == nullptr) {
            return std::unexpected(norvo_json::invalid_type(v, "a sequence"));
        }
        std::vector<T> out;
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            auto r = Shape<T>::read((*a)[i]);
            if (!r) {
                return std::unexpected(std::move(r).error().at_index(i));
            }
            out.push_back(std::move(*r));
        }
        return out;
    }

    static json::value write(std::vector<T> const& v) {
        json::array a;
        a.reserve(v.size());
        for (auto const& item : v) {
            a.push_back(Shape<T>::write(item));
        }
        return a;
    }
};

template <>
struct Shape<std::map<std::string, std::string>> {
    using Map = std::map<std::string, std::string>;

    static json::value schema(Defs&) {
        return json::object{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
    }

    static Result<Map> read(json::value const& v) { return norvo_json::Codec<Map>::read(v); }

    static json::value write(Map const& v) {
        json::object o;
        for (auto const& [k, s] : v) {
            o[k] = s;  // std::map iterates in ascending byte order already
        }
        return o;
    }
};

template <class T>
struct Shape<std::optional<T>> {
    static json::value schema(Defs& d) { return nullable(Shape<T>::schema(d)); }

    static Result<std::optional<T>> read(json::value const& v) {
        if (v.is_null()) {
            return std::optional<T>{};
        }
        auto r = Shape<T>::read(v);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return std::optional<T>(std::move(*r));
    }

    static json::value write(std::optional<T> const& v) {
        if (!v) {
            return nullptr;
        }
        return Shape<T>::write(*v);
    }
};

// Records.

/// How a field is present on the reading side.
enum class Use {
    required,   // listed in "required"; the reader refuses a record without it
    defaulted,  // absent takes the default, which the schema announces as "default"
    optional,   // absent takes the default; the schema announces none
};

/// How a field is written.
enum class Out { always, unless_empty };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Use use;
    std::string_view description;
    Out out;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Use use,
                            std::string_view description = {}, Out out = Out::always) {
    return Field<R, M>{key, member, use, description, out};
}

template <class R>
struct Record;

template <class Rec>
concept Flattens = requires {
    Rec::flattened;
};

template <class Rec>
constexpr bool refuses_unknown() {
    if constexpr (requires { Rec::refuse_unknown; }) {
        return Rec::refuse_unknown;
    } else {
        return false;
    }
}

template <class T>
bool is_empty(T const& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (requires { v.has_value(); }) {
        return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <class Tuple, class F>
void each_field(Tuple const& t, F&& f) {
    std::apply([&](auto const&... field) { (f(field), ...); }, t);
}

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R>
std::string struct_name() {
    return "struct " + std::string(Record<R>::name);
}

template <class R>
std::string length_name() {
    constexpr std::size_t n = field_count<R>();
    return struct_name<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class R>
std::vector<std::string_view> field_keys() {
    std::vector<std::string_view> keys;
    each_field(Record<R>::fields, [&](auto const& f) { keys.push_back(f.key); });
    return keys;
}

template <class R>
void add_properties(json::object& props, json::array& required, Defs& defs) {
    static R const defaults{};
    each_field(Record<R>::fields, [&](auto const& f) {
        using M = std::remove_cvref_t<decltype(defaults.*(f.member))>;
        json::value s = Shape<M>::schema(defs);
        if (s.is_bool()) {
            s = json::object{};
        }
        auto& o = s.as_object();
        if (!f.description.empty()) {
            o["description"] = f.description;
        }
        if (f.use == Use::defaulted) {
            o["default"] = Shape<M>::write(defaults.*(f.member));
        }
        if (f.use == Use::required) {
            required.emplace_back(f.key);
        }
        props[f.key] = std::move(s);
    });
}

template <class R>
json::object record_body(Defs& defs) {
    using Rec = Record<R>;
    json::object o{{"type", "object"}};
    std::string_view description = Rec::description;
    json::object props;
    json::array required;
    if constexpr (Flattens<Rec>) {
        using F = std::remove_cvref_t<decltype(std::declval<R const&>().*(Rec::flattened))>;
        add_properties<F>(props, required, defs);
        if (description.empty()) {
            description = Record<F>::description;
        }
    }
    add_properties<R>(props, required, defs);
    if (!description.empty()) {
        o["description"] = description;
    }
    if (!props.empty()) {
        o["properties"] = std::move(props);
    }
    if (!required.empty()) {
        o["required"] = std::move(required);
    }
    if constexpr (refuses_unknown<Rec>()) {
        o["additionalProperties"] = false;
    }
    return o;
}

/// Reads `v` into the member of `f`; the failure names the key.
template <class R, class M>
Result<void> read_member(R& out, Field<R, M> const& f, json::value const& v) {
    auto r = Shape<M>::read(v);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    out.*(f.member) = std::move(*r);
    return {};
}

/// Offers one key to the fields of R. Returns whether a field took it.
template <class R>
Result<bool> take_key(R& out, std::array<bool, field_count<R>()>& seen, std::string_view key,
                      json::value const& v) {
    bool taken = false;
    Result<void> status;
    std::size_t i = 0;
    each_field(Record<R>::fields, [&](auto const& f) {
        if (!taken && f.key == key) {
            taken = true;
            seen[i] = true;
            status = read_member(out, f, v);
        }
        ++i;
    });
    if (!status) {
        return std::unexpected(std::move(status).error());
    }
    return taken;
}

template <class R>
Result<void> check_required(std::array<bool, field_count<R>()> const& seen) {
    std::optional<std::string_view> missing;
    std::size_t i = 0;
    each_field(Record<R>::fields, [&](auto const& f) {
        if (!missing && f.use == Use::required && !seen[i]) {
            missing = f.key;
        }
        ++i;
    });
    if (missing) {
        return std::unexpected(norvo_json::missing_field(*missing));
    }
    return {};
}

template <class R>
Result<R> read_object(json::object const& o) {
    using Rec = Record<R>;
    R out{};
    std::array<bool, field_count<R>()> seen{};
    std::vector<json::key_value_pair const*> rest;
    for (auto const& kv : o) {
        auto taken = take_key(out, seen, kv.key(), kv.value());
        if (!taken) {
            return std::unexpected(std::move(taken).error().in_key(kv.key()));
        }
        if (*taken) {
            continue;
        }
        if constexpr (Flattens<Rec>) {
            rest.push_back(&kv);
        } else if constexpr (refuses_unknown<Rec>()) {
            auto keys = field_keys<R>();
            return std::unexpected(norvo_json::unknown_field(kv.key(), keys).in_key(kv.key()));
        }
    }
    if constexpr (Flattens<Rec>) {
        // The flattened record reads what is left once the whole object is read, so its
        // failures are placed at the object's end.
        auto& inner = out.*(Rec::flattened);
        using F = std::remove_cvref_t<decltype(inner)>;
        std::array<bool, field_count<F>()> inner_seen{};
        for (auto const* kv : rest) {
            auto taken = take_key(inner, inner_seen, kv->key(), kv->value());
            if (!taken) {
                return std::unexpected(std::move(taken).error());
            }
        }
        auto inner_ok = check_required<F>(inner_seen);
        if (!inner_ok) {
            return std::unexpected(std::move(inner_ok).error());
        }
    }
    auto ok = check_required<R>(seen);
    if (!ok) {
        return std::unexpected(std::move(ok).error());
    }
    return out;
}

template <class R>
Result<R> read_array(json::array const& a) {
    R out{};
    std::optional<Error> failure;
    std::size_t i = 0;
    each_field(Record<R>::fields, [&](auto const& f) {
        if (failure) {
            return;
        }
        if (i < a.size()) {
            auto r = read_member(out, f, a[i]);
            if (!r) {
                failure = std::move(r).error().at_index(i);
            }
        } else if (f.use == Use::required) {
            failure = norvo_json::invalid_length(a.size(), length_name<R>());
        }
        ++i;
    });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (a.size() > field_count<R>()) {
        return std::unexpected(
            norvo_json::custom("trailing characters").at_index(field_count<R>()));
    }
    return out;
}

template <class R>
Result<R> read_record(json::value const& v) {
    if (auto const* o = v.if_object()) {
        return read_object<R>(*o);
    }
    if constexpr (!Flattens<Record<R>>) {
        if (auto const* a = v.if_array()) {
            return read_array<R>(*a);
        }
    }
    return std::unexpected(norvo_json::invalid_type(v, struct_name<R>()));
}

template <class R>
void write_fields(json::object& o, R const& r) {
    each_field(Record<R>::fields, [&](auto const& f) {
        auto const& m = r.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if (f.out == Out::unless_empty && is_empty(m)) {
            return;
        }
        o[f.key] = Shape<M>::write(m);
    });
}

template <class R>
json::value write_record(R const& r) {
    using Rec = Record<R>;
    json::object o;
    if constexpr (Flattens<Rec>) {
        write_fields(o, r.*(Rec::flattened));
    }
    write_fields(o, r);
    return sorted_object(std::move(o));
}

// Enumerations of plain values.

struct Choice {
    std::string_view spelling;
    std::string_view description = {};
};

/// An enumeration E describes itself with `Choices<E>`: `name`, `description` and `values`,
/// an array of Choice in declaration order (E's values are 0, 1, 2, ... in that order).
template <class E>
struct Choices;

json::object choice_body(std::string_view description, std::span<Choice const> values);

template <class E>
std::vector<std::string_view> spellings() {
    std::vector<std::string_view> out;
    for (auto const& c : Choices<E>::values) {
        out.push_back(c.spelling);
    }
    return out;
}

template <class E>
Result<E> read_enum(json::value const& v) {
    auto names = spellings<E>();
    auto i = read_choice(v, names);
    if (!i) {
        return std::unexpected(std::move(i).error());
    }
    return static_cast<E>(*i);
}

template <class E>
std::optional<E> parse_enum(std::string_view text) {
    auto const& values = Choices<E>::values;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (values[i].spelling == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

}  // namespace norvo_tools::detail

/// Defines the payload functions of a record declared with NORVO_TOOLS_RECORD.
#define NORVO_TOOLS_DEFINE_RECORD(T)                                                      \
    norvo_json::Result<T> norvo_tools::Payload<T>::read(boost::json::value const& v) {    \
        return norvo_tools::detail::read_record<T>(v);                                    \
    }                                                                                     \
    boost::json::value norvo_tools::Payload<T>::write(T const& v) {                       \
        return norvo_tools::detail::write_record<T>(v);                                   \
    }                                                                                     \
    boost::json::value norvo_tools::Payload<T>::schema(norvo_tools::detail::Defs& defs) { \
        return defs.ref(norvo_tools::detail::Record<T>::name, [&] {                       \
            return boost::json::value(norvo_tools::detail::record_body<T>(defs));         \
        });                                                                               \
    }                                                                                     \
    boost::json::object norvo_tools::Payload<T>::body(norvo_tools::detail::Defs& defs) {  \
        return norvo_tools::detail::record_body<T>(defs);                                 \
    }

/// Defines the payload functions of an enumeration declared with NORVO_TOOLS_CHOICE.
#define NORVO_TOOLS_DEFINE_CHOICE(T)                                                          \
    norvo_json::Result<T> norvo_tools::Payload<T>::read(boost::json::value const& v) {        \
        return norvo_tools::detail::read_enum<T>(v);                                          \
    }                                                                                         \
    boost::json::value norvo_tools::Payload<T>::write(T v) {                                  \
        return boost::json::string(spelling(v));                                              \
    }                                                                                         \
    boost::json::value norvo_tools::Payload<T>::schema(norvo_tools::detail::Defs& defs) {     \
        return defs.ref(norvo_tools::detail::Choices<T>::name,                                \
                        [&] { return boost::json::value(body(defs)); });                      \
    }                                                                                         \
    boost::json::object norvo_tools::Payload<T>::body(norvo_tools::detail::Defs&) {           \
        return norvo_tools::detail::choice_body(norvo_tools::detail::Choices<T>::description, \
                                                norvo_tools::detail::Choices<T>::values);     \
    }                                                                                         \
    std::string_view norvo_tools::Payload<T>::spelling(T v) {                                 \
        return norvo_tools::detail::Choices<T>::values[static_cast<std::size_t>(v)].spelling; \
    }                                                                                         \
    std::optional<T> norvo_tools::Payload<T>::parse(std::string_view text) {                  \
        return norvo_tools::detail::parse_enum<T>(text);                                      \
    }

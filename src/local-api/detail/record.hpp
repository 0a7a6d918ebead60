#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/writer.hpp"

/// One description of each record drives its reader and its writer.
///
/// A record R describes itself with `Record<R>`:
///   static constexpr std::string_view name;                      // "AskParams"
///   static constexpr auto fields = std::tuple{field(...), ...};  // declared order
///   optionally `static constexpr bool array_needs_all = true;`   // positional form: every field
/// Defaults are R's member initialisers: a reader starts from R{}. Objects are read key by key in
/// ascending byte order of the keys (so the first refusal is the one of the smallest key) and
/// unknown keys are passed over; arrays fill the fields by position. Records are written as JSON
/// objects with their keys in ascending byte order and every field present.
namespace norvo_local_api::detail {

namespace json = boost::json;
using norvo_json::Error;
using norvo_json::Result;
using norvo_json::Writer;

inline constexpr auto null_name = norvo_json::NullName::null;

/// Upper bounds of what a reader takes; 0 means unbounded. Page parameters are bounded so that
/// no text of any size reaches a child's argument list or the control socket.
struct Bounds {
    std::size_t text = 0;
    std::size_t list = 0;
};

inline constexpr Bounds page_bounds{65536, 1024};
inline constexpr Bounds no_bounds{};

Error text_too_long(std::size_t length, std::size_t limit);
Error list_too_long(std::size_t length, std::size_t limit);
Error fewer_elements(std::size_t length);

enum class Presence {
    required,   // refused when absent
    defaulted,  // absent takes the member's initialiser
    optional,   // absent or null is none
};

/// How a field is written: always, or left out when it holds none.
enum class Out { always, omit_none };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Presence presence;
    std::size_t max_text = 0;  // a larger bound than the page's, for one text field
    Out out = Out::always;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence,
                            std::size_t max_text = 0, Out out = Out::always) {
    return Field<R, M>{key, member, presence, max_text, out};
}

template <class R>
struct Record {};

/// One field of the record type T in scope: its key is the member's name.
#define NORVO_LOCAL_API_F(member, presence)               \
    ::norvo_local_api::detail::field(#member, &T::member, \
                                     ::norvo_local_api::detail::Presence::presence)

template <class R>
concept Described = requires {
    Record<R>::name;
    Record<R>::fields;
};

/// Enumerations spelled as words: `Words<E>::words` in E's order (E's values 0, 1, ...). With
/// `catch_all`, every other string reads as that value; without, a closed choice read from a
/// string or a one-key object whose value is null.
template <class E>
struct Words {};

template <class E>
concept Worded = requires {
    Words<E>::words;
};

template <class E>
constexpr bool has_catch_all() {
    return requires { Words<E>::catch_all; };
}

template <class E>
std::string_view word(E e) {
    return Words<E>::words[static_cast<std::size_t>(e)];
}

template <class E>
std::optional<E> parse_word(std::string_view text) {
    auto const& words = Words<E>::words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

/// Reads a closed choice: its index in `words`, or the refusal text.
Result<std::size_t> read_choice(json::value const& v, std::span<std::string_view const> words);

/// Writes a parsed value with the keys of every object in ascending byte order.
void write_sorted(Writer& w, json::value const& v);

// Shapes: the reader and the writer of each member type.

template <class T>
struct Shape;

/// Reads `v` into `out` in place, through the shape's own `read_into` when it has one (records,
/// lists and optional values, which so fill nested members without temporaries), else through
/// its `read`.
template <class T>
Result<void> read_into(json::value const& v, Bounds b, T& out) {
    if constexpr (requires { Shape<T>::read_into(v, b, out); }) {
        return Shape<T>::read_into(v, b, out);
    } else {
        auto r = Shape<T>::read(v, b);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        out = std::move(*r);
        return {};
    }
}

template <>
struct Shape<std::string> {
    static Result<std::string> read(json::value const& v, Bounds b) {
        auto const* s = v.if_string();
        if (s == nullptr) {
            return std::unexpected(norvo_json::invalid_type(v, "a string", null_name));
        }
        if (b.text != 0 && s->size() > b.text) {
            return std::unexpected(text_too_long(s->size(), b.text));
        }
        return std::string(s->data(), s->size());
    }

    static void write(Writer& w, std::string const& v) { w.string(v); }
};

template <>
struct Shape<bool> {
    static Result<bool> read(json::value const& v, Bounds) {
        if (auto const* b = v.if_bool()) {
            return *b;
        }
        return std::unexpected(norvo_json::invalid_type(v, "a boolean", null_name));
    }

    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>

requires(std::integral<I> && !std::is_same_v<I, bool>) struct Shape<I> {
    static Result<I> read(json::value const& v, Bounds) {
        constexpr auto name = norvo_json::detail::int_name<I>();
        if (v.is_uint64() || v.is_int64()) {
            auto r = norvo_json::Codec<I>::read(v);
            if (!r) {
                return std::unexpected(norvo_json::invalid_value(v, name, null_name));
            }
            return r;
        }
        return std::unexpected(norvo_json::invalid_type(v, name, null_name));
    }

    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.number(static_cast<std::int64_t>(v));
        } else {
            w.number(static_cast<std::uint64_t>(v));
        }
    }
};

/// Any JSON value, written with sorted keys.
template <>
struct Shape<json::value> {
    /// A number too large for a double is refused, since it could not be written back.
    static Result<json::value> read(json::value const& v, Bounds) {
        return norvo_json::Codec<json::value>::read(v);
    }

    static void write(Writer& w, json::value const& v) { write_sorted(w, v); }
};

template <class T>
struct Shape<std::vector<T>> {
    static Result<void> read_into(json::value const& v, Bounds b, std::vector<T>& out) {
        auto const* a = v.if_array();
        if (a == nullptr) {
            return std::unexpected(norvo_json::invalid_type(v, "a sequence", null_name));
        }
        if (b.list != 0 && a->size() > b.list) {
            return std::unexpected(list_too_long(a->size(), b.list));
        }
        out.clear();
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            auto r = detail::read_into((*a)[i], b, out.emplace_back());
            if (!r) {
                return std::unexpected(std::move(r).error().at_index(i));
            }
        }
        return {};
    }

    static Result<std::vector<T>> read(json::value const& v, Bounds b) {
        std::vector<T> out;
        auto r = read_into(v, b, out);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return out;
    }

    static void write(Writer& w, std::vector<T> const& v) {
        w.begin_array();
        for (auto const& item : v) {
            Shape<T>::write(w, item);
        }
        w.end_array();
    }
};

template <class T>
struct Shape<std::optional<T>> {
    static Result<void> read_into(json::value const& v, Bounds b, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        auto r = detail::read_into(v, b, out.emplace());
        if (!r) {
            out.reset();
        }
        return r;
    }

    static Result<std::optional<T>> read(json::value const& v, Bounds b) {
        std::optional<T> out;
        auto r = read_into(v, b, out);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return out;
    }

    static void write(Writer& w, std::optional<T> const& v) {
        if (v) {
            Shape<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class E>
requires Worded<E>

struct Shape<E> {
    static Result<E> read(json::value const& v, Bounds) {
        if constexpr (has_catch_all<E>()) {
            // A string, or the one key of an object whose value is null; any other word is
            // the catch-all.
            std::string_view text;
            if (auto const* s = v.if_string()) {
                text = *s;
            } else if (auto const* o = v.if_object();
                       o != nullptr && o->size() == 1 && o->begin()->value().is_null()) {
                text = o->begin()->key();
            } else {
                return std::unexpected(
                    norvo_json::invalid_type(v, "variant identifier", null_name));
            }
            return parse_word<E>(text).value_or(Words<E>::catch_all);
        } else {
            auto const& words = Words<E>::words;
            auto i = read_choice(v, std::span<std::string_view const>(words.data(), words.size()));
            if (!i) {
                return std::unexpected(std::move(i).error());
            }
            return static_cast<E>(*i);
        }
    }

    static void write(Writer& w, E v) { w.string(word(v)); }
};

// Records.

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R>
constexpr bool array_needs_all() {
    if constexpr (requires { Record<R>::array_needs_all; }) {
        return Record<R>::array_needs_all;
    } else {
        return false;
    }
}

/// The field indices in ascending byte order of their keys.
template <class R>
constexpr auto key_order() {
    constexpr std::size_t n = field_count<R>();
    auto keys =
        std::apply([](auto const&... f) { return std::array<std::string_view, n>{f.key...}; },
                   Record<R>::fields);
    std::array<std::size_t, n> order{};
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    return order;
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

template <class R, class M>
Result<void> read_member(R& out, Field<R, M> const& f, json::value const& v, Bounds b) {
    if (f.max_text != 0 && b.text != 0) {
        b.text = f.max_text;
    }
    return read_into(v, b, out.*(f.member));
}

template <class R>
Result<void> read_object(json::object const& o, Bounds b, R& out) {
    constexpr std::size_t n = field_count<R>();
    constexpr auto order = key_order<R>();
    std::array<bool, n> seen{};
    std::optional<Error> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto const& f, std::size_t index) {
            if (failure) {
                return;
            }
            auto it = o.find(f.key);
            if (it == o.end()) {
                return;
            }
            seen[index] = true;
            auto r = read_member(out, f, it->value(), b);
            if (!r) {
                failure = std::move(r).error().in_key(f.key);
            }
        };
        (void)one;  // unused for a record without fields
        (one(std::get<order[I]>(Record<R>::fields), order[I]), ...);
    }
    (std::make_index_sequence<n>{});
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    std::optional<std::string_view> missing;
    std::size_t i = 0;
    std::apply(
        [&](auto const&... f) {
            ((!missing && f.presence == Presence::required && !seen[i] ? (missing = f.key, 0) : 0,
              ++i),
             ...);
        },
        Record<R>::fields);
    if (missing) {
        return std::unexpected(norvo_json::missing_field(*missing));
    }
    return {};
}

template <class R>
Result<void> read_array(json::array const& a, Bounds b, R& out) {
    constexpr std::size_t n = field_count<R>();
    std::optional<Error> failure;
    std::size_t i = 0;
    std::apply(
        [&](auto const&... f) {
            auto one = [&](auto const& field) {
                if (!failure) {
                    if (i < a.size()) {
                        auto r = read_member(out, field, a[i], b);
                        if (!r) {
                            failure = std::move(r).error().at_index(i);
                        }
                    } else if (array_needs_all<R>() || field.presence == Presence::required) {
                        failure = norvo_json::invalid_length(a.size(), length_name<R>());
                    }
                }
                ++i;
            };
            (void)one;
            (one(f), ...);
        },
        Record<R>::fields);
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (a.size() > n) {
        return std::unexpected(fewer_elements(a.size()));
    }
    return {};
}

/// Reads a record from an object or from the positional array form into `out`, which holds
/// the record's defaults.
template <class R>
Result<void> read_record_into(json::value const& v, Bounds b, R& out) {
    if (auto const* o = v.if_object()) {
        return read_object<R>(*o, b, out);
    }
    if (auto const* a = v.if_array()) {
        return read_array<R>(*a, b, out);
    }
    return std::unexpected(norvo_json::invalid_type(v, struct_name<R>(), null_name));
}

template <class R>
void write_record(Writer& w, R const& r) {
    constexpr auto order = key_order<R>();
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto const& f) {
            auto const& m = r.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (requires { m.has_value(); }) {
                if (f.out == Out::omit_none && !m.has_value()) {
                    return;
                }
            }
            w.key(f.key);
            Shape<M>::write(w, m);
        };
        (void)one;
        (one(std::get<order[I]>(Record<R>::fields)), ...);
    }
    (std::make_index_sequence<field_count<R>()>{});
    w.end_object();
}

template <class R>
requires Described<R>

struct Shape<R> {
    static Result<void> read_into(json::value const& v, Bounds b, R& out) {
        return read_record_into<R>(v, b, out);
    }

    static Result<R> read(json::value const& v, Bounds b) {
        R out{};
        auto r = read_record_into<R>(v, b, out);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return out;
    }

    static void write(Writer& w, R const& r) { write_record(w, r); }
};

}  // namespace norvo_local_api::detail

namespace norvo_local_api {

/// Reads a record as the machine's answers are read: no bounds.
template <class R>
norvo_json::Result<R> read(boost::json::value const& v) {
    return detail::Shape<R>::read(v, detail::no_bounds);
}

/// The compact JSON text of a record or value, keys in ascending byte order.
template <class R>
std::string to_json(R const& r) {
    std::string out;
    norvo_json::Writer w(out);
    detail::Shape<R>::write(w, r);
    return out;
}

}  // namespace norvo_local_api

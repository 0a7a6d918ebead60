#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

/// Mapping of JSON values onto records and back.
///
/// A record specialises `Codec<T>` with
///   static Result<T> read(boost::json::value const&);
///   static void write(Writer&, T const&);
/// and reads its object with `ObjectReader`. `decode<T>` parses and maps in one step and puts
/// the place in the text on any failure; `encode<T>` writes the text.
namespace norvo_json {

template <class T>
Result<T> read(boost::json::value const& v) {
    return Codec<T>::read(v);
}

/// What to do with a key that a record does not know.
enum class Unknown { skip, refuse };

/// Maps one JSON object onto a record's fields.
class ObjectReader {
public:
    /// Fails with "invalid type: ..., expected {expected}" when `v` is not an object and, with
    /// Unknown::refuse, with "unknown field `x`, expected ..." for a key outside `fields`.
    static Result<ObjectReader> open(boost::json::value const& v, std::string_view expected,
                                     std::span<std::string_view const> fields,
                                     Unknown unknown = Unknown::skip);

    /// Like `open`, and also accepts an array holding the values in the order of `fields` (a
    /// null element reads as absent). More elements than fields fail with "invalid length {},
    /// expected {expected} with {} elements".
    static Result<ObjectReader> open_record(boost::json::value const& v, std::string_view expected,
                                            std::span<std::string_view const> fields,
                                            Unknown unknown = Unknown::skip);

    /// The value of `key`, or "missing field `key`".
    template <class T>
    Result<T> required(std::string_view key) const {
        auto const* v = find(key);
        if (v == nullptr) {
            return std::unexpected(missing_field(key));
        }
        return located<T>(key, *v);
    }

    /// The value of `key`; absent and null are both nothing.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        auto const* v = find(key);
        if (v == nullptr || v->is_null()) {
            return std::optional<T>{};
        }
        auto r = located<T>(key, *v);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return std::optional<T>(std::move(*r));
    }

    /// The value of `key`, or `fallback` when it is absent (empty list, false, 0).
    template <class T>
    Result<T> or_default(std::string_view key, T fallback = T{}) const {
        auto const* v = find(key);
        if (v == nullptr) {
            return fallback;
        }
        return located<T>(key, *v);
    }

    /// The raw value of `key`, or null when absent.
    boost::json::value const* find(std::string_view key) const;

    boost::json::object const& object() const { return *object_; }

private:
    explicit ObjectReader(boost::json::object const& o) : object_(&o) {}

    explicit ObjectReader(std::shared_ptr<boost::json::object const> owned)
        : object_(owned.get()), owned_(std::move(owned)) {}

    template <class T>
    static Result<T> located(std::string_view key, boost::json::value const& v) {
        auto r = Codec<T>::read(v);
        if (!r) {
            return std::unexpected(std::move(r).error().in_key(key));
        }
        return r;
    }

    boost::json::object const* object_;
    std::shared_ptr<boost::json::object const> owned_{};  // the object built from an array
};

/// Reads a string that must be one of `names`; returns its index, or "unknown variant".
Result<std::size_t> read_variant(boost::json::value const& v,
                                 std::span<std::string_view const> names);

/// Parses `text` and maps it onto T. On a mapping failure the place in the text is found again
/// from the failure's path, so every message can end with its line and column.
template <class T>
Result<T> decode(std::string_view text, Limits limits = {});

// Built-in codecs' readers.

template <>
struct Codec<bool> {
    static Result<bool> read(boost::json::value const& v);

    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
    static Result<std::string> read(boost::json::value const& v);

    static void write(Writer& w, std::string_view v) { w.string(v); }
};

/// Accepts integers too, as a float field should. A number too large for a double fails with
/// "number out of range".
template <>
struct Codec<double> {
    static Result<double> read(boost::json::value const& v);

    static void write(Writer& w, double v) { w.number(v); }
};

/// Any value, kept as parsed. A number in it too large for a double fails with "number out of
/// range", since it could not be written back.
template <>
struct Codec<boost::json::value> {
    static Result<boost::json::value> read(boost::json::value const& v);

    static void write(Writer& w, boost::json::value const& v) { w.value(v); }
};

namespace detail {

template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}

}  // namespace detail

template <class I>

requires(std::integral<I> && !std::is_same_v<I, bool>) struct Codec<I> {
    static Result<I> read(boost::json::value const& v) {
        constexpr auto name = detail::int_name<I>();
        if (auto const* u = v.if_uint64()) {
            if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return std::unexpected(invalid_value(v, name));
            }
            return static_cast<I>(*u);
        }
        if (auto const* i = v.if_int64()) {
            if constexpr (std::is_unsigned_v<I>) {
                if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<I>::max()) {
                    return std::unexpected(invalid_value(v, name));
                }
            } else {
                if (*i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) {
                    return std::unexpected(invalid_value(v, name));
                }
            }
            return static_cast<I>(*i);
        }
        return std::unexpected(invalid_type(v, name));
    }

    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.number(static_cast<std::int64_t>(v));
        } else {
            w.number(static_cast<std::uint64_t>(v));
        }
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(boost::json::value const& v) {
        if (v.is_null()) {
            return std::optional<T>{};
        }
        auto r = Codec<T>::read(v);
        if (!r) {
            return std::unexpected(std::move(r).error());
        }
        return std::optional<T>(std::move(*r));
    }

    static void write(Writer& w, std::optional<T> const& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(boost::json::value const& v) {
        auto const* a = v.if_array();
        if (a == nullptr) {
            return std::unexpected(invalid_type(v, "a sequence"));
        }
        std::vector<T> out;
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            auto r = Codec<T>::read((*a)[i]);
            if (!r) {
                return std::unexpected(std::move(r).error().at_index(i));
            }
            out.push_back(std::move(*r));
        }
        return out;
    }

    static void write(Writer& w, std::vector<T> const& v) {
        w.begin_array();
        for (auto const& item : v) {
            w.element(item);
        }
        w.end_array();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(boost::json::value const& v) {
        auto const* o = v.if_object();
        if (o == nullptr) {
            return std::unexpected(invalid_type(v, "a map"));
        }
        std::map<std::string, T> out;
        for (auto const& kv : *o) {
            auto r = Codec<T>::read(kv.value());
            if (!r) {
                return std::unexpected(std::move(r).error().in_key(kv.key()));
            }
            out.emplace(std::string(kv.key()), std::move(*r));
        }
        return out;
    }

    static void write(Writer& w, std::map<std::string, T> const& v) {
        w.begin_object();
        for (auto const& [k, item] : v) {
            w.field(k, item);
        }
        w.end_object();
    }
};

template <class T>
Result<T> decode(std::string_view text, Limits limits) {
    auto v = parse(text, limits);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    auto r = Codec<T>::read(*v);
    if (!r) {
        Error e = std::move(r).error();
        locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

/// Encodes a value whose Codec can write it.
template <class T>
std::string encode(T const& v, Style style = Style::compact) {
    std::string out;
    Writer w(out, style);
    Codec<T>::write(w, v);
    return out;
}

}  // namespace norvo_json

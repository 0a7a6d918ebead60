#pragma once

#include <concepts>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "wire/boxed.hpp"

/// The text form of records for logs: the record's name and its fields in order, as in
/// `Caller { token: 7, author: "ana", door: "", client: "" }`. Each record of the library
/// declares `void describe(std::string& out, T const&)` beside itself; `fmt::format("{}", v)`
/// and `debug_string(v)` use it.
namespace norvo_wire::debug {

void put(std::string& out, std::string_view s);

inline void put(std::string& out, std::string const& s) { put(out, std::string_view(s)); }

void put(std::string& out, bool b);
void put(std::string& out, std::int64_t n);
void put(std::string& out, std::uint64_t n);
/// A JSON value as compact JSON text.
void put(std::string& out, boost::json::value const& v);

/// Integers narrower than 64 bits, which print through the 64-bit forms.
template <class I>
concept NarrowInteger = std::integral<I> && !std::same_as<I, bool> &&
                        !std::same_as<I, std::int64_t> && !std::same_as<I, std::uint64_t>;

template <NarrowInteger I>
void put(std::string& out, I n) {
    if constexpr (std::is_signed_v<I>) {
        put(out, static_cast<std::int64_t>(n));
    } else {
        put(out, static_cast<std::uint64_t>(n));
    }
}

template <class T>
concept Describable = requires(std::string& out, T const& v) {
    describe(out, v);
};

template <Describable T>
void put(std::string& out, T const& v) {
    describe(out, v);
}

template <class T>
void put(std::string& out, std::optional<T> const& v);
template <class T>
void put(std::string& out, Boxed<T> const& v);
template <class T>
void put(std::string& out, std::vector<T> const& v);

template <class T>
void put(std::string& out, std::optional<T> const& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

template <class T>
void put(std::string& out, Boxed<T> const& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

template <class T>
void put(std::string& out, std::vector<T> const& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        put(out, v[i]);
    }
    out += ']';
}

/// Writes `Name { a: 1, b: "x" }`; `Name` alone when no field is added.
class Fields {
public:
    Fields(std::string& out, std::string_view name) : out_(out) { out_ += name; }

    Fields(Fields const&) = delete;
    Fields& operator=(Fields const&) = delete;

    ~Fields() {
        if (any_) {
            out_ += " }";
        }
    }

    template <class T>
    Fields& field(std::string_view name, T const& v) {
        out_ += any_ ? ", " : " { ";
        any_ = true;
        out_ += name;
        out_ += ": ";
        put(out_, v);
        return *this;
    }

private:
    std::string& out_;
    bool any_ = false;
};

}  // namespace norvo_wire::debug

namespace norvo_wire {

/// The text form of a record for logs.
template <debug::Describable T>
std::string debug_string(T const& v) {
    std::string out;
    describe(out, v);
    return out;
}

}  // namespace norvo_wire

template <norvo_wire::debug::Describable T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(T const& v, Context& ctx) const {
        std::string out;
        describe(out, v);
        return fmt::formatter<std::string_view>::format(out, ctx);
    }
};

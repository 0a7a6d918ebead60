#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/parse.hpp"

/// Strict reading of the few keys a log record lists. Every function returns false when the key
/// holds a value of another JSON type, which makes the whole record unreadable.
namespace norvo_usage::detail {

using boost::json::object;
using boost::json::value;

/// The object `text` holds with only the listed keys, or nothing when it is unreadable or no
/// object.
std::optional<value> parse_record(std::string_view text, norvo_json::KeepKeys const& keep);

/// A string, absent when missing or null.
bool opt_string(object const& o, std::string_view key, std::optional<std::string_view>& out);
/// An object, absent when missing or null.
bool opt_object(object const& o, std::string_view key, object const*& out);
/// An unsigned 64-bit integer, `fallback` when missing; null is refused.
bool count(object const& o, std::string_view key, std::uint64_t& out, std::uint64_t fallback = 0);
/// A required unsigned 64-bit integer.
bool required_count(object const& o, std::string_view key, std::uint64_t& out);
/// A signed 64-bit integer, absent when missing or null.
bool opt_i64(object const& o, std::string_view key, std::optional<std::int64_t>& out);

/// A whole line that is one object read strictly: its listed keys, kept in `held`, read into a
/// `Line` by `read`. Nothing when the line is unreadable or `read` refuses it.
template <class Line, class Read>
std::optional<Line> parse_object(std::string_view text, norvo_json::KeepKeys const& keep,
                                 std::optional<value>& held, Read read) {
    held = parse_record(text, keep);
    Line line;
    if (!held || !read(held->get_object(), line)) {
        return std::nullopt;
    }
    return line;
}

inline std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace norvo_usage::detail

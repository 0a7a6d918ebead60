#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace norvo_json {

/// A failure to read JSON text or to map a value onto a record. `text` is the reader's own
/// sentence ("missing field `name`"), `path` the dotted place of the value ("body.tools[2]"),
/// and line and column (1-based, 0 when unknown) where in the text the reader stopped.
struct Error {
    /// One step of a path: an object key or an array index.
    using Segment = std::variant<std::string, std::size_t>;

    std::string text;
    std::string path{};
    std::size_t line = 0;
    std::size_t column = 0;
    std::vector<Segment> segments{};  // the same path, for finding the place again

    /// The text, followed by " at line {} column {}" when the place in the text is known.
    std::string message() const;

    /// Adds an outer key or index in front of the path, as a failure bubbles up.
    Error&& in_key(std::string_view key) &&;
    Error&& at_index(std::size_t index) &&;
};

template <class T>
using Result = std::expected<T, Error>;

// The reader's texts, shared by every record.

/// How a message names JSON null: "unit value" (configuration and wire records), or "null"
/// (records read from a page).
enum class NullName { unit_value, null };

/// "missing field `{}`"
Error missing_field(std::string_view key);
/// "duplicate field `{}`"
Error duplicate_field(std::string_view key);
/// "unknown field `{}`, expected {}" with the accepted names (see expected_names), or
/// "unknown field `{}`, there are no fields" when the record has none.
Error unknown_field(std::string_view key, std::span<std::string_view const> accepted);
/// "unknown variant `{}`, expected {}"
Error unknown_variant(std::string_view got, std::span<std::string_view const> accepted);
/// "invalid type: {}, expected {}", naming the value found as unexpected() does.
Error invalid_type(boost::json::value const& got, std::string_view expected,
                   NullName null_name = NullName::unit_value);
/// "invalid value: {}, expected {}"
Error invalid_value(boost::json::value const& got, std::string_view expected,
                    NullName null_name = NullName::unit_value);
Error invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length {}, expected {}"
Error invalid_length(std::size_t length, std::string_view expected);
/// A free-form text, for checks a record makes beyond its shape.
Error custom(std::string text);

/// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<std::string_view const> names);

/// Names a value as the type texts do: `string "x"`, ``integer `5` ``, ``floating point `1.5` ``,
/// ``boolean `true` ``, `unit value` (or `null`), `map`, `sequence`.
std::string unexpected(boost::json::value const& v, NullName null_name = NullName::unit_value);

}  // namespace norvo_json

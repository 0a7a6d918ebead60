/*
 * Builds the errors that readers return and the sentences inside them. The factory functions fill
 * `text` alone, leaving line and column at 0. A mapping failure then travels outward through the
 * codecs, where in_key and at_index put each enclosing step in front, and locate() follows
 * `segments` through the text to find the position. message() joins sentence and position last.
 */
#include "json/error.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "json/detail/number_text.hpp"

namespace norvo_json {

namespace {

// Keys are joined with dots and indexes are bracketed without one: "body", "tools", 2 gives
// "body.tools[2]". Keys are copied unescaped, so a key that holds a dot cannot be told apart in
// the result; `segments` keeps the exact steps.
std::string render_path(std::vector<Error::Segment> const& segments) {
    std::string out;
    for (auto const& s : segments) {
        if (auto const* key = std::get_if<std::string>(&s)) {
            if (!out.empty()) {
                out += '.';
            }
            out += *key;
        } else {
            fmt::format_to(std::back_inserter(out), "[{}]", std::get<std::size_t>(s));
        }
    }
    return out;
}

Error make(std::string text) { return Error{std::move(text)}; }

}  // namespace

std::string Error::message() const {
    if (line == 0) {
        return text;
    }
    return fmt::format("{} at line {} column {}", text, line, column);
}

// Returns a reference to this same object, so the result must be moved out before the object dies,
// as the codecs do by passing it straight to std::unexpected.
Error&& Error::in_key(std::string_view key) && {
    // The innermost step is added first, so each later one belongs at the front: at_index(2),
    // in_key("tools"), in_key("body"). The path is rendered anew because the separator depends on
    // what follows the new step.
    segments.insert(segments.begin(), std::string(key));
    path = render_path(segments);
    return std::move(*this);
}

Error&& Error::at_index(std::size_t index) && {
    segments.insert(segments.begin(), index);
    path = render_path(segments);
    return std::move(*this);
}

std::string expected_names(std::span<std::string_view const> names) {
    switch (names.size()) {
        // unknown_field and unknown_variant answer an empty list themselves, so this case serves
        // direct callers.
        case 0:
            return "nothing";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) {
                    out += ", ";
                }
                fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
            }
            return out;
        }
    }
}

std::string unexpected(boost::json::value const& v, NullName null_name) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return null_name == NullName::null ? "null" : "unit value";
        case boost::json::kind::bool_:
            return fmt::format("boolean `{}`", v.get_bool());
        case boost::json::kind::int64:
            return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64:
            return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_:
            // The fractional part is always written, so 5.0 is named `5.0` and cannot be mistaken
            // for the integer `5`.
            return fmt::format("floating point `{}`", detail::plain_decimal(v.get_double()));
        case boost::json::kind::string:
            return "string " + norvo_base::quoted(std::string_view(v.get_string()));
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    return "value";
}

Error missing_field(std::string_view key) { return make(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) {
    return make(fmt::format("duplicate field `{}`", key));
}

Error unknown_field(std::string_view key, std::span<std::string_view const> accepted) {
    if (accepted.empty()) {
        return make(fmt::format("unknown field `{}`, there are no fields", key));
    }
    return make(fmt::format("unknown field `{}`, expected {}", key, expected_names(accepted)));
}

Error unknown_variant(std::string_view got, std::span<std::string_view const> accepted) {
    if (accepted.empty()) {
        return make(fmt::format("unknown variant `{}`, there are no variants", got));
    }
    return make(fmt::format("unknown variant `{}`, expected {}", got, expected_names(accepted)));
}

Error invalid_type(boost::json::value const& got, std::string_view expected, NullName null_name) {
    // A number too large for a double was read as an infinity; whatever was expected, that is
    // what is wrong with it.
    if (auto const* d = got.if_double(); d != nullptr && !std::isfinite(*d)) {
        return make("number out of range");
    }
    return make(fmt::format("invalid type: {}, expected {}", unexpected(got, null_name), expected));
}

Error invalid_value(boost::json::value const& got, std::string_view expected, NullName null_name) {
    // The parser turns a number such as 1e400 into an infinity. This test must come before the
    // value is named, or the message would speak of a floating point `inf` that the text never
    // held.
    if (auto const* d = got.if_double(); d != nullptr && !std::isfinite(*d)) {
        return make("number out of range");
    }
    return invalid_value(unexpected(got, null_name), expected);
}

// For callers that describe the value themselves; `got` enters the sentence as it stands, without
// quotes.
Error invalid_value(std::string_view got, std::string_view expected) {
    return make(fmt::format("invalid value: {}, expected {}", got, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return make(fmt::format("invalid length {}, expected {}", length, expected));
}

Error custom(std::string text) { return make(std::move(text)); }

}  // namespace norvo_json

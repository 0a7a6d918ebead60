#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "usage/event.hpp"

/// The fields of one Claude Code transcript line that the reader uses, read two ways: the strict
/// parse, and a skim that answers only for the lines it knows for sure and gives the same fields.
namespace norvo_usage::claude_code::detail {

struct Line {
    std::optional<std::string_view> type, timestamp, session, request, cwd, version;
    bool message = false;  // an object, not missing or null
    std::optional<std::string_view> message_id, model;
    bool usage = false;  // an object, not missing or null
    Tokens tokens{};

    bool operator==(Line const&) const = default;
};

/// The line's fields through the strict parse; nothing when the line is unreadable (no JSON
/// object, a field of another type, a listed key given twice, usage without its input or output
/// tokens). The texts point into `held`.
std::optional<Line> parse_line(std::string_view text, std::optional<boost::json::value>& held);

/// The same fields without building anything, or nothing when the skim is not sure (then
/// parse_line decides, also whether the line is unreadable). The texts point into `text`.
std::optional<Line> skim_line(std::string_view text);

}  // namespace norvo_usage::claude_code::detail

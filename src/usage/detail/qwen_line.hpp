#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

/// The fields of one Qwen Code chat line that the reader uses, read two ways: the strict parse,
/// and a skim that answers only for the lines it knows for sure and gives the same fields.
namespace norvo_usage::qwen_code::detail {

struct Call {
    std::optional<std::string_view> name, timestamp, response_id, model;
    std::uint64_t input = 0, output = 0, cached = 0, thoughts = 0;

    bool operator==(Call const&) const = default;
};

struct Line {
    std::optional<std::string_view> type, subtype, session, timestamp, cwd, version;
    bool has_call = false;
    Call call{};
    bool usage_metadata = false;

    bool operator==(Line const&) const = default;
};

/// The line's fields through the strict parse; nothing when the line is unreadable (no JSON
/// object, a field of another type, a listed key given twice). The texts point into `held`.
std::optional<Line> parse_line(std::string_view text, std::optional<boost::json::value>& held);

/// The same fields without building anything, or nothing when the skim is not sure (then
/// parse_line decides, also whether the line is unreadable). The texts point into `text`.
std::optional<Line> skim_line(std::string_view text);

}  // namespace norvo_usage::qwen_code::detail

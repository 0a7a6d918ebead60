#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "usage/codex.hpp"

/// The fields of one Codex token count line that the reader uses, read two ways: the strict
/// parse, and a skim that answers only for the lines it knows for sure and gives the same fields.
namespace norvo_usage::codex::detail {

struct CountLine {
    std::optional<std::string_view> timestamp;
    std::string_view type;
    std::string_view kind;  // the payload's type
    bool total = false;     // info.total_token_usage is an object
    OpenAiUsage usage{};    // read from it

    bool operator==(CountLine const&) const = default;
};

/// The line's fields through the strict parse; nothing when the line is unreadable (no JSON
/// object, a field missing or of another type, a listed key given twice). The texts point into
/// `held`.
std::optional<CountLine> parse_count_line(std::string_view text,
                                          std::optional<boost::json::value>& held);

/// The same fields without building anything, or nothing when the skim is not sure (then
/// parse_count_line decides, also whether the line is unreadable). The texts point into `text`.
std::optional<CountLine> skim_count_line(std::string_view text);

}  // namespace norvo_usage::codex::detail

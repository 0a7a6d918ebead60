#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "tools/error_code.hpp"

namespace norvo_tools {

/// A failed tool call: its code, one sentence for the caller, and optional structured details.
struct ToolError {
    ErrorCode code = ErrorCode::other;
    std::string message;
    std::optional<boost::json::value> details{};

    /// A refusal of the arguments, with the reader's or a check's text.
    static ToolError bad_args(std::string message);

    bool operator==(ToolError const&) const = default;
};

/// Reads a tool error from text (a control answer's `err`, a helper's reply).
norvo_json::Result<ToolError> read_tool_error(std::string_view text);

}  // namespace norvo_tools

/// Reads an object with `code` and `message` required and `details` optional (absent or null is
/// none); other keys are skipped. Written as code, message and, when present, details, whose
/// objects keep their keys in ascending byte order.
template <>
struct norvo_json::Codec<norvo_tools::ToolError> {
    static Result<norvo_tools::ToolError> read(boost::json::value const& v);

    static void write(Writer& w, norvo_tools::ToolError const& e);
};

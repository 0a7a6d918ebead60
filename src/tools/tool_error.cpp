/*
 * Turns a failed tool call into a JSON object and back, with the Codec specialisation holding both
 * directions under the same three key names.
 */
#include "tools/tool_error.hpp"

#include "json/sorted_writer.hpp"

namespace norvo_tools {

ToolError ToolError::bad_args(std::string message) {
    return ToolError{.code = ErrorCode::bad_args, .message = std::move(message)};
}

norvo_json::Result<ToolError> read_tool_error(std::string_view text) {
    return norvo_json::decode<ToolError>(text);
}

}  // namespace norvo_tools

namespace norvo_json {

namespace {
// A key that read asks for belongs in this list, which is handed to the reader when the object is
// opened.
constexpr std::string_view fields[] = {"code", "message", "details"};
}

Result<norvo_tools::ToolError> Codec<norvo_tools::ToolError>::read(boost::json::value const& v) {
    auto r = NORVO_TRY(ObjectReader::open(v, "struct ToolError", fields));
    norvo_tools::ToolError e;
    e.code = NORVO_TRY(r.required<norvo_tools::ErrorCode>("code"));
    e.message = NORVO_TRY(r.required<std::string>("message"));
    e.details = NORVO_TRY(r.optional<boost::json::value>("details"));
    return e;
}

void Codec<norvo_tools::ToolError>::write(Writer& w, norvo_tools::ToolError const& e) {
    w.begin_object();
    w.key("code");
    w.string(norvo_tools::text(e.code));
    w.key("message");
    w.string(e.message);
    // Without details the key is left out, not written as null. Details that hold a JSON null are
    // still written.
    if (e.details) {
        w.key("details");
        norvo_json::write_sorted(w, *e.details);
    }
    w.end_object();
}

}  // namespace norvo_json

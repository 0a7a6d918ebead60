#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire {

/// The code of the link's `error` message, which both sides send. Not the tool error codes.
enum class ErrorCode : std::uint8_t {
    NotFound,
    BadRequest,
    SpawnFailed,
    Busy,
    Other,
};

/// "not_found", "bad_request", "spawn_failed", "busy" or "other".
std::string_view word(ErrorCode code);

/// The name used in logs: NotFound, BadRequest, SpawnFailed, Busy, Other.
std::string_view diagnostic_name(ErrorCode code);

/// The code whose word `text` is; every other text, "other" included, is Other.
ErrorCode error_code_from(std::string_view text);

void describe(std::string& out, ErrorCode code);

}  // namespace norvo_wire

/// Any string reads (unknown ones as Other); a value that is not a string fails.
template <>
struct norvo_json::Codec<norvo_wire::ErrorCode> {
    static Result<norvo_wire::ErrorCode> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::ErrorCode c) { w.string(norvo_wire::word(c)); }
};

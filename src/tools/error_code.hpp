#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_tools {

/// The machine-readable reason of a failed tool call, in its fixed order.
enum class ErrorCode : std::uint8_t {
    denied,
    unknown_tool,
    bad_args,
    not_found,
    busy,
    permission_missing,
    screen_locked,
    stale_capture,
    element_gone,
    app_not_allowed,
    lease_paused,
    paused,
    offline,
    rate_limited,
    quota_exceeded,
    not_dispatched,
    display_gone,
    timed_out,
    cancelled,
    too_large,
    hash_required,
    failed,
    needs_presence,
    unauthorized,
    tool_refused,
    sandbox_unavailable,
    capability_changed,
    other,
};

inline constexpr std::size_t error_code_count = 28;

/// The JSON text: "denied", "unknown_tool", ...
std::string_view text(ErrorCode code);

/// The log form, the variant name: "Denied", "UnknownTool", ...
std::string_view log_name(ErrorCode code);

/// The code whose JSON text is exactly `text`; `other` for every other text.
ErrorCode error_code_from(std::string_view text);

}  // namespace norvo_tools

/// Read from any string (unknown texts give `other`); anything but a string is a type error.
template <>
struct norvo_json::Codec<norvo_tools::ErrorCode> {
    static Result<norvo_tools::ErrorCode> read(boost::json::value const& v);

    static void write(Writer& w, norvo_tools::ErrorCode c) { w.string(norvo_tools::text(c)); }
};

/*
 * Maps error codes to their JSON and log texts and back, using the enumerator's value as index
 * into two parallel tables.
 */
#include "tools/error_code.hpp"

namespace norvo_tools {

namespace {

// Must keep the order of ErrorCode. A missing row still compiles and leaves an empty last entry; a
// row too many does not compile.
constexpr std::array<std::string_view, error_code_count> texts{
    "denied",
    "unknown_tool",
    "bad_args",
    "not_found",
    "busy",
    "permission_missing",
    "screen_locked",
    "stale_capture",
    "element_gone",
    "app_not_allowed",
    "lease_paused",
    "paused",
    "offline",
    "rate_limited",
    "quota_exceeded",
    "not_dispatched",
    "display_gone",
    "timed_out",
    "cancelled",
    "too_large",
    "hash_required",
    "failed",
    "needs_presence",
    "unauthorized",
    "tool_refused",
    "sandbox_unavailable",
    "capability_changed",
    "other",
};

constexpr std::array<std::string_view, error_code_count> names{
    "Denied",
    "UnknownTool",
    "BadArgs",
    "NotFound",
    "Busy",
    "PermissionMissing",
    "ScreenLocked",
    "StaleCapture",
    "ElementGone",
    "AppNotAllowed",
    "LeasePaused",
    "Paused",
    "Offline",
    "RateLimited",
    "QuotaExceeded",
    "NotDispatched",
    "DisplayGone",
    "TimedOut",
    "Cancelled",
    "TooLarge",
    "HashRequired",
    "Failed",
    "NeedsPresence",
    "Unauthorized",
    "ToolRefused",
    "SandboxUnavailable",
    "CapabilityChanged",
    "Other",
};

}  // namespace

// No range check: code must be a declared enumerator. bad_args is 2, so this gives texts[2],
// "bad_args", and log_name gives "BadArgs".
std::string_view text(ErrorCode code) { return texts[static_cast<std::size_t>(code)]; }

std::string_view log_name(ErrorCode code) { return names[static_cast<std::size_t>(code)]; }

// Matches the JSON form only, case included: "busy" gives busy, but "Busy" falls through to other.
ErrorCode error_code_from(std::string_view t) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == t) {
            return static_cast<ErrorCode>(i);
        }
    }
    return ErrorCode::other;
}

}  // namespace norvo_tools

namespace norvo_json {

Result<norvo_tools::ErrorCode> Codec<norvo_tools::ErrorCode>::read(boost::json::value const& v) {
    auto const* s = v.if_string();
    // Only a wrong JSON type is an error; an unknown string still succeeds as other.
    if (s == nullptr) {
        return std::unexpected(invalid_type(v, "a string"));
    }
    return norvo_tools::error_code_from(std::string_view(*s));
}

}  // namespace norvo_json

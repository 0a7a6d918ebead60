#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace norvo_update::release {

struct ReleaseError;

/// A UTC instant to the nanosecond.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

/// Reads an RFC 3339 date-time that is written exactly in the release form
/// "2026-12-01T10:00:00Z". Other text is `Field` "{} is not an RFC 3339 time"; the same instant
/// written another way is `Field` "{} is not UTC to the second (2026-12-01T10:00:00Z)".
std::expected<Instant, ReleaseError> instant(std::string_view text);

/// Writes the instant in the release form, the fraction dropped.
std::string spell(Instant at);

namespace detail {

/// Parses any RFC 3339 date-time ("t"/"T", "z"/"Z" or a numeric offset, an optional fraction).
std::expected<Instant, std::monostate> parse_rfc3339(std::string_view text);

}  // namespace detail

}  // namespace norvo_update::release

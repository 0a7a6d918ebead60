#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvo_base {

/// Milliseconds since 1970-01-01T00:00:00Z of an RFC 3339 date-time
/// ("2024-05-01T12:00:00.1239+02:00"): the offset is required ("Z" or "+hh:mm"/"-hh:mm") and
/// applied, digits below the millisecond are dropped (rounding toward the past), and the result
/// may be negative. "t", "z" and a space for the "T" are accepted, as RFC 3339 allows; a second
/// of 60 is taken as the last second of its minute. Nothing for any other text, including a
/// date that does not exist (2023-02-29) or an instant outside the signed 64-bit range.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace norvo_base

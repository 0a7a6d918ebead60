#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace norvo_machine::journal {

/// The compact JSON text of `v` with every object's keys in ascending byte order, as every
/// journal line and redaction record is written.
std::string compact(boost::json::value const& v);

/// The value as an unsigned 64-bit number when it is a non-negative integer.
std::optional<std::uint64_t> as_u64(boost::json::value const* v);

/// The value as a signed 32-bit number when it is an integer in that range.
std::optional<std::int32_t> as_i32(boost::json::value const* v);

/// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

/// `sha256_hex` of the bytes appended to `out`.
void append_sha256_hex(std::string& out, std::string_view bytes);

}  // namespace norvo_machine::journal

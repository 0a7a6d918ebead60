#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

/// The canonical byte form of JSON values: no white space, object members sorted by the bytes
/// of their keys, numbers and strings written one fixed way. The same value always gives the
/// same bytes, so its SHA-256 fingerprints it.
namespace norvo_local_tool::canon {

using Digest = std::array<std::uint8_t, 32>;

/// Appends the canonical bytes of `v` to `out`.
void write(boost::json::value const& v, std::string& out);

/// The canonical bytes of `v`.
std::string to_string(boost::json::value const& v);

/// SHA-256 of the canonical bytes of `v`.
Digest sha256(boost::json::value const& v);

/// SHA-256 of raw bytes.
Digest sha256_bytes(std::string_view bytes);

/// Lower-case hexadecimal, two digits a byte.
std::string hex(std::span<std::uint8_t const> bytes);

/// Bytes from hexadecimal digits of either case; nothing for an odd count or a non-digit.
std::optional<std::string> unhex(std::string_view text);

}  // namespace norvo_local_tool::canon

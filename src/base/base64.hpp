#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Base64url without padding (RFC 4648 section 5, no "="), and lower-case hexadecimal.
namespace norvo_base {

/// The bytes in the URL-safe alphabet without padding: 32 bytes give 43 characters.
std::string b64(std::span<std::byte const> bytes);
std::string b64(std::span<unsigned char const> bytes);

/// The bytes of unpadded base64url text. Refuses padding, any character outside the URL-safe
/// alphabet, a length that leaves a single character over, and non-zero leftover bits in the
/// last character, so that every byte string has exactly one accepted text.
std::optional<std::vector<std::byte>> unb64(std::string_view text);

/// The bytes as lower-case hexadecimal, high digit first.
std::string hex(std::span<std::byte const> bytes);
std::string hex(std::span<unsigned char const> bytes);

}  // namespace norvo_base

#pragma once

#include <expected>
#include <string>
#include <string_view>

/// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding), strict in both directions.
namespace norvo_base {

/// The bytes in the standard alphabet, padded with "=" to a multiple of four characters.
std::string std_b64(std::string_view bytes);

/// The bytes of canonical standard base64 text. Refuses a length that is not a multiple of
/// four, any character outside the alphabet (line breaks and blanks included), padding other
/// than one or two "=" at the very end, and non-zero bits left over in the last character, so
/// that every byte string has exactly one accepted text. The error is a short description of
/// the fault.
std::expected<std::string, std::string> std_unb64(std::string_view text);

}  // namespace norvo_base

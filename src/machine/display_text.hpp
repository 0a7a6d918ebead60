#pragma once

#include <string>
#include <string_view>

/// Small text helpers for the debug forms and messages of the machine program's errors.
namespace norvo_machine::detail {

/// The text between double quotes, with quotes, backslashes and control characters escaped:
/// the way a debug form shows a text field.
std::string debug_quoted(std::string_view text);

/// The bytes as UTF-8, each byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvo_machine::detail

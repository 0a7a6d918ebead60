#pragma once

#include <string>
#include <string_view>

namespace norvo_machine::cli::detail {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF).
bool valid_utf8(std::string_view bytes);

/// `bytes` with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvo_machine::cli::detail

#pragma once

#include <string_view>

namespace norvo_base {

/// Whether `s` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace norvo_base

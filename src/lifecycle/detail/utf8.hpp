#pragma once

#include <string_view>

#include "base/utf8.hpp"

namespace norvo_lifecycle::detail {

/// The former home of the UTF-8 check, kept for the modules that still include it.
inline bool is_utf8(std::string_view text) { return norvo_base::utf8::is_valid(text); }

}  // namespace norvo_lifecycle::detail

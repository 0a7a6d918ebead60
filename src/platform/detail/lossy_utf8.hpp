#pragma once

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace norvo_platform::detail {

/// The former home of the lossy conversion, kept for the modules that still include it.
inline std::string lossy_utf8(std::string_view bytes) { return norvo_base::utf8::lossy(bytes); }

}  // namespace norvo_platform::detail

#pragma once

#include <string>
#include <string_view>

namespace norvo_platform::detail {

/// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvo_platform::detail

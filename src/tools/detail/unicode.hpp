#pragma once

#include <cstddef>
#include <string_view>

namespace norvo_tools::detail {

/// The number of Unicode scalar values in UTF-8 text (bytes that begin a character).
std::size_t scalar_count(std::string_view text);

}  // namespace norvo_tools::detail

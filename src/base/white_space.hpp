#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

/// Unicode white space (the White_Space property) in UTF-8 text. Bytes that are not valid
/// UTF-8 count as ordinary characters, never as space.
namespace norvo_base {

bool is_white_space(char32_t c);

/// The text with white space removed at both ends.
std::string_view trim_space(std::string_view text);

/// The offset and byte length of the first white-space character, or (size, 0) when none.
std::pair<std::size_t, std::size_t> find_space(std::string_view text);

}  // namespace norvo_base

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvo_machine::tasks {

/// The widest screen a replay uses, whatever the terminal's width: a wider one would make one
/// replay allocate without bound.
inline constexpr std::uint16_t replay_max_cols = 1000;
inline constexpr int replay_rows = 1000;

/// What a terminal of 1,000 rows and `cols` columns (at least 1, at most 1,000) shows after
/// `bytes`, without scrollback: each row without its trailing blanks, a row that wrapped joined
/// to the next, trailing empty rows and trailing white space left out.
std::string replay(std::string_view bytes, std::uint16_t cols);

/// UTF-8 text with each ill-formed sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

/// The text without its trailing white space.
std::string trim_end(std::string text);

}  // namespace norvo_machine::tasks

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_help {

/// The columns a text takes: one per UTF-8 code point.
std::size_t columns(std::string_view text);

/// Breaks a text into lines of at most `width` columns at its spaces: the first line starts
/// after `first` spaces, the others after `rest`. Each "\n" of the text starts a new line. A
/// word longer than the room it gets stands alone on its line, which is then wider. An empty
/// text gives no line.
std::vector<std::string> wrap(std::string_view text, std::size_t width, std::size_t first,
                              std::size_t rest);

/// The words of a shell command, as the shell would hand them to the program: split at blanks
/// outside quotes, with the quotes taken away ('...' keeps everything, "..." and a bare
/// backslash escape the next character).
std::vector<std::string> shell_words(std::string_view command);

}  // namespace norvo_help

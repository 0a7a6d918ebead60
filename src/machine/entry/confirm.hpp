#pragma once

#include <expected>
#include <string_view>

#include "machine/entry/console.hpp"
#include "machine/entry/failure.hpp"

namespace norvo_machine::entry {

/// Asks a yes/no question on the terminal: "{question} [y/N] " on standard error, one line
/// read from standard input. Yes exactly for "y" or "yes" after trimming white space and
/// folding ASCII letters to lower case; anything else, an empty line and the end of input
/// included, is no. Fails with "no terminal to confirm: run {hint}" when standard input or
/// standard error is not a terminal, and with the stream's failure when writing or reading
/// fails.
std::expected<bool, Failure> confirm(Console& console, std::string_view question,
                                     std::string_view hint);

/// Whether an answer line means yes, as `confirm` reads it.
bool is_yes(std::string_view line);

}  // namespace norvo_machine::entry

/*
 * Picks the column count for help output, with the decision kept in a function of plain values and
 * the process state read in a thin wrapper around it.
 */
#include "help/width.hpp"

#include <charconv>
#include <cstdlib>
#include <unistd.h>

#include "platform/sys_stream.hpp"

namespace norvo_help {

std::size_t help_width(std::optional<std::string_view> columns_variable,
                       std::optional<std::size_t> terminal_columns) {
    if (columns_variable) {
        std::size_t value = 0;
        auto const* first = columns_variable->data();
        auto const* last = first + columns_variable->size();
        auto const [end, ec] = std::from_chars(first, last, value);
        // from_chars skips no blanks and stops at the first non-digit, so "12x" leaves `end` short
        // of `last` and falls through to the terminal, as does a value too large for size_t.
        if (first != last && *first != '+' && ec == std::errc{} && end == last && value > 0) {
            return value;
        }
    }
    if (terminal_columns && *terminal_columns > 0) {
        return *terminal_columns;
    }
    return 80;
}

std::size_t terminal_width() {
    std::optional<std::string_view> variable;
    if (char const* text = std::getenv("COLUMNS")) {
        variable = text;
    }
    return help_width(variable, norvo_platform::sys::terminal_columns(STDOUT_FILENO));
}

}  // namespace norvo_help

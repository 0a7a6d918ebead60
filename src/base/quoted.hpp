#pragma once

#include <string>
#include <string_view>

namespace norvo_base {

/// Appends `s` between double quotes as messages show a text: quote and backslash escaped,
/// newline, carriage return, tab and NUL as \n, \r, \t and \0, other control characters as
/// \u{hex}; everything else as it is.
void append_quoted(std::string& out, std::string_view s);

inline std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

}  // namespace norvo_base

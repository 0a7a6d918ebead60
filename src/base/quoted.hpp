#pragma once

#include <string>
#include <string_view>

namespace norvo_base {

/// Whether the control characters U+0080 to U+009F, in UTF-8, are escaped too.
enum class C1 { kept, escaped };

/// Appends `s` between double quotes as messages show a text: quote and backslash escaped,
/// newline, carriage return, tab and NUL as \n, \r, \t and \0, other control characters as
/// \u{hex} (with `C1::escaped` the second range of them as well); everything else as it is.
void append_quoted(std::string& out, std::string_view s, C1 c1 = C1::kept);

inline std::string quoted(std::string_view s, C1 c1 = C1::kept) {
    std::string out;
    append_quoted(out, s, c1);
    return out;
}

}  // namespace norvo_base

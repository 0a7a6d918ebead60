/*
 * Builds the quoted text in one left-to-right pass over the bytes, appending to what the caller's
 * string already holds, with each decision made from the current byte and at most the one after
 * it.
 */
#include "base/quoted.hpp"

#include <fmt/format.h>

namespace norvo_base {

void append_quoted(std::string& out, std::string_view s, C1 c1) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c1 == C1::escaped && c == 0xC2 && i + 1 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                           static_cast<unsigned char>(s[++i]));
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace norvo_base

/*
 * Makes raw bytes fit for messages in two independent ways: debug_quoted escapes characters but
 * passes bytes from 0x80 up unchanged, valid UTF-8 or not, while lossy_utf8 replaces what does not
 * decode. The latter walks its input with valid_sequence, which holds the byte range checks.
 */
#include "machine/display_text.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace norvo_machine::detail {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Plain char may be signed: 0xc3 would then be negative, count as below 0x20 and be
        // escaped.
        auto const byte = static_cast<unsigned char>(c);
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
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
    auto const at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Needs a non-empty s, which the loop condition in lossy_utf8 ensures.
    auto const b0 = at(0);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0)
            low = 0xa0;  // no overlong forms
        if (b0 == 0xed)
            high = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0)
            low = 0x90;
        if (b0 == 0xf4)
            high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first so that at(1) is not read past a cut-off sequence.
    if (s.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto const n = valid_sequence(bytes);
        if (n == 0) {
            // Dropping one byte lets decoding resume at the next: a cut-off e2 82 gives two
            // replacement characters, e2 41 gives one and then A.
            out += "\xef\xbf\xbd";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace norvo_machine::detail

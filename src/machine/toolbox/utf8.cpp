/*
 * Checks, decodes, lower-cases and shortens UTF-8 text, with one strict decoder behind all four
 * operations. Each walks the bytes from the front and moves on by the length the decoder gives; a
 * length of 0 marks a fault, where the scan stops and the others step over a single byte.
 * Lower-casing maps a decoded character and encodes it again, through a C library locale that is
 * the only state kept between calls.
 */
#include "machine/toolbox/utf8.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace norvo_machine::tools {

namespace {

/// The length of the valid character at `i`, 0 when invalid; sets `cut` when the text ends
/// inside a character that is valid so far.
std::size_t char_at(std::string_view s, std::size_t i, bool& cut, char32_t& out) {
    auto const* b = reinterpret_cast<unsigned char const*>(s.data());
    unsigned const c = b[i];
    cut = false;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xbf;
    // C0 and C1 could only begin an overlong form of an ASCII character, and F5 and above would
    // pass U+10FFFF, so none of them can lead.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
        // The second byte has a narrower range after four lead bytes: E0 and F0 refuse overlong
        // forms, ED refuses the surrogates, F4 refuses values above U+10FFFF.
        if (c == 0xe0) {
            lo = 0xa0;
        } else if (c == 0xed) {
            hi = 0x9f;
        }
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xf0) {
            lo = 0x90;
        } else if (c == 0xf4) {
            hi = 0x8f;
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        // The bytes before this one have passed their range tests, so E2 82 at the end sets `cut`,
        // while E2 41 returns 0 and leaves it false.
        if (i + k >= s.size()) {
            cut = true;
            return 0;
        }
        unsigned const t = b[i + k];
        unsigned const l = k == 1 ? lo : 0x80;
        unsigned const h = k == 1 ? hi : 0xbf;
        if (t < l || t > h) {
            return 0;
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (t & 0x3f);
    }
    out = cp;
    return n;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

/// The C library's Unicode case table, through a UTF-8 locale of its own (the process's locale
/// is left alone); none when the system has no such locale.
locale_t utf8_locale() {
    // Made on the first call and kept for the life of the process; a failure is kept too, so it is
    // not tried again.
    static locale_t const loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        return l;
    }();
    return loc;
}

char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + 32;
    }
    if (locale_t loc = utf8_locale(); loc != locale_t{}) {
        return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    }
    // U+00D7 is the multiplication sign and U+03A2 is unassigned, so neither may be shifted with
    // the capitals around it.
    if ((c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) ||
        (c >= 0x410 && c <= 0x42f)) {
        return c + 32;
    }
    if (c >= 0x400 && c <= 0x40f) {
        return c + 80;
    }
    if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 &&
        c != 0x17f) {
        // Capitals are even here except in these two stretches: U+0100 becomes U+0101, U+0139
        // becomes U+013A.
        bool const odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
        if (odd_capitals ? (c % 2 == 1) : (c % 2 == 0)) {
            return c + 1;
        }
    }
    return c;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool cut = false;
        char32_t c = 0;
        std::size_t n = char_at(bytes, i, cut, c);
        if (n == 0) {
            return Utf8Scan{i, cut};
        }
        i += n;
    }
    return Utf8Scan{i, false};
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool cut = false;
        char32_t c = 0;
        std::size_t n = char_at(text, i, cut, c);
        if (n == 0) {
            // One replacement per faulty byte, so a broken sequence can give several.
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += c;
        i += n;
    }
    return out;
}

std::string lower_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        bool cut = false;
        char32_t c = 0;
        std::size_t n = char_at(text, i, cut, c);
        if (n == 0) {
            // A faulty byte is copied as it stands, so nothing is lost.
            out += text[i];
            ++i;
            continue;
        }
        append_utf8(out, lower(c));
        i += n;
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < n) {
        bool cut = false;
        char32_t c = 0;
        std::size_t len = char_at(text, i, cut, c);
        // A faulty byte counts as one character.
        i += len == 0 ? 1 : len;
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace norvo_machine::tools

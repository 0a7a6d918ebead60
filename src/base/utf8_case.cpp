/*
 * Decodes UTF-8 to code points and lowers text in two ways. Both take single characters through
 * `simple_lower`, which asks the C.UTF-8 locale or, without it, a small table. `to_lower` works on
 * code points and treats two capitals specially, so its output can be longer than its input and
 * depend on neighbours; `lower_simple` works on bytes, maps each character alone and keeps broken
 * bytes, where `decode` replaces them.
 */
#include "base/utf8_case.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/utf8.hpp"

namespace norvo_base::utf8 {

namespace {

locale_t c_utf8() {
    // Made once and never freed: the locale serves every thread for the life of the process.
    static locale_t const loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Null when newlocale failed; the failure is kept as well, so callers check for it each time.
    return loc;
}

// Latin, Greek and Cyrillic capitals, for a system without the C.UTF-8 locale.
char32_t table_lower(char32_t c) {
    // The exceptions inside these ranges are the multiplication sign U+00D7 and the unassigned
    // U+03A2.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
        return c + 32;
    }
    if (c >= 0x400 && c <= 0x40F) {
        return c + 80;
    }
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 &&
        c != 0x17F) {
        // Capitals and small letters alternate, but the parity flips within the block: U+0100
        // pairs with U+0101, U+0139 with U+013A.
        bool const odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_capitals ? (c % 2 == 1) : (c % 2 == 0)) {
            return c + 1;
        }
    }
    return c;
}

char32_t simple_lower(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
    locale_t loc = c_utf8();
    if (loc == static_cast<locale_t>(0)) {
        return table_lower(c);
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased_letter(char32_t c) {
    locale_t loc = c_utf8();
    if (loc == static_cast<locale_t>(0)) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    return iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

// The scalar value of the well-formed sequence of `n` bytes at `s[i]`.
char32_t scalar_at(std::string_view s, std::size_t i, int n) {
    // Through unsigned char first, or a byte from 0x80 up could be sign-extended into the high
    // bits.
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (n) {
        case 1:
            return b(i);
        case 2:
            // C3 A9: 3 << 6 is 0xC0, and with 0x29 it gives U+00E9.
            return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3:
            return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
    }
}

}  // namespace

std::u32string decode(std::string_view s) {
    std::u32string out;
    // Never too small: each step reads at least one byte and adds one code point.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        int n = sequence_at(s, i);
        if (n < 0) {
            out.push_back(U'\uFFFD');
            i += static_cast<std::size_t>(-n);
            continue;
        }
        out.push_back(scalar_at(s, i, n));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::u32string to_lower(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c == U'\u0130') {
            out.push_back(U'i');
            out.push_back(U'\u0307');
        } else if (c == U'\u03A3') {
            // Only the direct neighbours in the input count: in ΣΑΣ the last sigma has a letter
            // before it and none after, so it becomes the final ς, while the first becomes σ.
            bool after_letter = i > 0 && is_cased_letter(s[i - 1]);
            bool before_letter = i + 1 < s.size() && is_cased_letter(s[i + 1]);
            out.push_back(after_letter && !before_letter ? U'\u03C2' : U'\u03C3');
        } else {
            out.push_back(simple_lower(c));
        }
    }
    return out;
}

std::string lower_simple(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        int const n = sequence_at(s, i);
        if (n < 0) {
            out.append(s.substr(i, static_cast<std::size_t>(-n)));
            i += static_cast<std::size_t>(-n);
            continue;
        }
        append(out, simple_lower(scalar_at(s, i, n)));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace norvo_base::utf8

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
    return loc;
}

char32_t simple_lower(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
    locale_t loc = c_utf8();
    if (loc == static_cast<locale_t>(0)) {
        return c;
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

}  // namespace

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        int n = sequence_at(s, i);
        if (n < 0) {
            out.push_back(U'\uFFFD');
            i += static_cast<std::size_t>(-n);
            continue;
        }
        auto b = [&](std::size_t k) {
            return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
        };
        char32_t c = 0;
        switch (n) {
            case 1:
                c = b(i);
                break;
            case 2:
                c = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
                break;
            case 3:
                c = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
                break;
            default:
                c = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                    (b(i + 3) & 0x3F);
                break;
        }
        out.push_back(c);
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
            bool after_letter = i > 0 && is_cased_letter(s[i - 1]);
            bool before_letter = i + 1 < s.size() && is_cased_letter(s[i + 1]);
            out.push_back(after_letter && !before_letter ? U'\u03C2' : U'\u03C3');
        } else {
            out.push_back(simple_lower(c));
        }
    }
    return out;
}

}  // namespace norvo_base::utf8

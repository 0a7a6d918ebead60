/*
 * Checks, repairs, cuts and writes UTF-8. `sequence_at` holds the rules of well-formed text, and
 * its sign steers the functions that walk a string with it: they step over a positive result as
 * one good character and over a negative one as a broken piece. Since the result is never 0, such
 * a walk moves forward and ends. `append` is the encoder and relies on its caller for a valid
 * scalar value, while `lead_length` judges a byte alone.
 */
#include "base/utf8.hpp"

namespace norvo_base::utf8 {

int sequence_at(std::string_view s, std::size_t i) {
    // Read as unsigned, since a plain char may be negative from 0x80 up.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char const lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    int trail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong below U+0800
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        if (lead == 0xF0) {
            low = 0x90;  // overlong below U+10000
        } else if (lead == 0xF4) {
            high = 0x8F;  // above U+10FFFF
        }
    } else {
        return -1;
    }
    // A prefix that breaks becomes one replacement, and decoding resumes at the byte that broke
    // it.
    for (int k = 1; k <= trail; ++k) {
        std::size_t const at = i + static_cast<std::size_t>(k);
        if (at >= s.size() || byte(at) < low || byte(at) > high) {
            // For E2 82 at the end of `s`, k reaches 2 and the result is -2; for ED A0 80 the
            // second byte is past 0x9F, so it is -1 and A0 is looked at again on its own.
            return -k;
        }
        low = 0x80;
        high = 0xBF;
    }
    return trail + 1;
}

std::size_t first_invalid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        int const n = sequence_at(s, i);
        if (n < 0) {
            return i;
        }
        i += static_cast<std::size_t>(n);
    }
    return std::string_view::npos;
}

Scan scan(std::string_view s) {
    std::size_t const bad = first_invalid(s);
    if (bad == std::string_view::npos) {
        return Scan{s.size(), false};
    }
    // A broken prefix of a sequence that reaches the end was broken by the end alone.
    auto const broken = static_cast<std::size_t>(-sequence_at(s, bad));
    // A lone 0x80 as the last byte also reaches the end of `s`, but starts no sequence that more
    // bytes could complete, so the lead is checked too.
    bool const cut =
        lead_length(static_cast<unsigned char>(s[bad])) > 0 && bad + broken == s.size();
    return Scan{bad, cut};
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        int const len = sequence_at(s, i);
        // E2 82 'a' 'b' with n = 2: the broken pair counts as one and 'a' as the other, so three
        // bytes are kept.
        i += static_cast<std::size_t>(len < 0 ? -len : len);
    }
    return s.substr(0, i);
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_lossy(std::string& out, std::string_view bytes) {
    // Enough for well-formed input; a single broken byte becomes the three bytes of U+FFFD, so the
    // string may still have to grow.
    out.reserve(out.size() + bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        int const n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(replacement);
            i += static_cast<std::size_t>(-n);
        }
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    append_lossy(out, bytes);
    return out;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::size_t lead_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

}  // namespace norvo_base::utf8

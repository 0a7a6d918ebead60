/*
 * Turns raw bytes into a form that can be carried as text, matches names against wildcard
 * patterns, and computes and compares SHA-256 digests. The helpers share no state and can be
 * called in any order. Both wildcard overloads run one template, differing only in character
 * width.
 */
#include "machine/tools/fs/text.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/std_base64.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace norvo_machine::tools::fs {

using norvo_tools::defs::Encoding;

TextOrBase64 text_or_base64(std::string bytes) {
    auto const scan = norvo_base::utf8::scan(bytes);
    if (scan.valid == bytes.size()) {
        // The size is read before the move, since `bytes` can't be relied on afterwards.
        std::size_t n = bytes.size();
        return TextOrBase64{std::move(bytes), Encoding::utf8, n};
    }
    // With `a` followed by a lone 0xC3, data is `a` and consumed is 1. If no whole character
    // precedes the cut, base64 is used, so non-empty input never reports zero consumed.
    if (scan.cut_at_end && scan.valid > 0) {
        bytes.resize(scan.valid);
        return TextOrBase64{std::move(bytes), Encoding::utf8, scan.valid};
    }
    std::size_t n = bytes.size();
    return TextOrBase64{norvo_base::std_b64(bytes), Encoding::base64, n};
}

namespace {

template <class View>
bool match(View pattern, View name, typename View::value_type star_char,
           typename View::value_type any_char) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = View::npos;
    std::size_t mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == name[n] || pattern[p] == any_char)) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == star_char) {
            star = p++;
            mark = n;
        } else if (star != View::npos) {
            // On a mismatch, the latest star takes one more character and matching resumes after
            // it. For `*ab` on `aab`, the second `a` fails against `b`, so `mark` becomes 1 and
            // `ab` then matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // Leftover stars match nothing, so `a**` accepts `a`.
    while (p < pattern.size() && pattern[p] == star_char) {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
    return match(pattern, name, U'*', U'?');
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    return match(pattern, name, '*', '?');
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool digest_matches(std::string_view expected, std::string_view actual) {
    std::string_view e = norvo_base::trim_space(expected);
    // Equal lengths keep `actual[i]` in range below; only `expected` is trimmed.
    if (e.size() != actual.size()) {
        return false;
    }
    for (std::size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        char d = actual[i];
        if (d >= 'A' && d <= 'Z') {
            d = static_cast<char>(d - 'A' + 'a');
        }
        if (c != d) {
            return false;
        }
    }
    return true;
}

}  // namespace norvo_machine::tools::fs

#include "base/white_space.hpp"

namespace norvo_base {
namespace {

// The code point starting at `i` and its length; a byte that does not start a well-formed
// sequence is one character of its own (U+FFFD, which is not space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 1) {
        return {c, 1};
    }
    if (n == 0 || i + n > s.size()) {
        return {0xfffd, 1};
    }
    char32_t cp = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) {
            return {0xfffd, 1};
        }
        cp = (cp << 6) | (d & 0x3f);
    }
    return {cp, n};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::pair<std::size_t, std::size_t> find_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto [cp, n] = decode_at(text, i);
        if (is_white_space(cp)) {
            return {i, n};
        }
        i += n;
    }
    return {text.size(), 0};
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, n] = decode_at(text, begin);
        if (!is_white_space(cp)) {
            break;
        }
        begin += n;
    }
    // Walk forward remembering where the last run of space began: decoding backwards would
    // need the same care with malformed bytes.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        auto [cp, n] = decode_at(text, i);
        i += n;
        if (!is_white_space(cp)) {
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace norvo_base

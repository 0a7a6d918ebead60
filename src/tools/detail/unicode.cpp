#include "tools/detail/unicode.hpp"

#include <cstdint>

namespace norvo_tools::detail {

namespace {

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i`; returns its length in bytes (1 for a stray byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    if (i + n > s.size()) {
        n = 1;
    }
    c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    }
    return n;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string_view trim_white(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t n = decode(text, begin, c);
        if (!is_white(c)) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t c = 0;
        decode(text, start, c);
        if (!is_white(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace norvo_tools::detail

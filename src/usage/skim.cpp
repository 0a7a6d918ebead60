/*
 * Walks JSON text in place, moving p_ towards end_, and either gets past a piece or refuses it.
 * Refusal covers malformed text as well as valid text that is costly or delicate to read, such as
 * an escape in a wanted string or a very long number; the strict parser then decides. A refusal
 * can leave p_ partway through a value, so the walk is not to be resumed after one. The string
 * passes share the block scan in `ordinary` and step over whatever it stops at one character at a
 * time.
 */
#include "usage/detail/skim.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace norvo_usage::detail {

namespace {

// One 0x01 and one 0x80 in each byte. Multiplying `ones` by a character copies it into all eight
// bytes.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Whether the eight bytes hold a quote, a backslash, a control character or a byte of a
// multi-byte sequence (never a false "no").
bool special(std::uint64_t w) {
    // A zero byte borrows and gets its top bit set, while ~v drops bytes whose top bit was set
    // before. The xor below makes a matching byte zero. A borrow can also flag the byte above a
    // true match, so the result tells that there is a match, not where.
    auto zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // The same trick with 0x20: a tab gives 0x09 - 0x20 = 0xE9, top bit set, while a space gives
    // 0.
    std::uint64_t const below_space = (w - ones * 0x20) & ~w & highs;
    return (zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\')) | below_space | (w & highs)) != 0;
}

// The offset of the first byte in [p, end) that is a quote, a backslash, a control character or
// part of a multi-byte sequence, or a shorter offset whose bytes are all ordinary; at most
// end - p.
std::size_t ordinary(char const* p, char const* end) {
    char const* const start = p;
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    // A load takes sixteen bytes, so it runs only while that many are left; reading past `end` is
    // not allowed.
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // As signed bytes, both the control characters and the bytes from 0x80 are below 0x20.
        __m128i const hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        int const mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a quote
            // at byte 5 gives mask 0x20 and offset 5.
            return static_cast<std::size_t>(p - start) +
                   static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        p += 16;
    }
#endif
    // Handles what the wide loop left, or the whole text where SSE2 is missing.
    while (end - p >= 8) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, since p may be unaligned.
        std::memcpy(&w, p, 8);
        if (special(w)) {
            break;
        }
        p += 8;
    }
    // May fall short of the special byte: a word with a hit and a tail under eight bytes are left
    // to the caller, which must look at the byte there and move on by itself.
    return static_cast<std::size_t>(p - start);
}

int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Both string passes stop at the first quote, backslash, control character or multi-byte
// sequence; the ordinary bytes between go sixteen or eight at a time.
bool Skim::plain_string(std::string_view& out) {
    if (peek() != '"') {
        return false;
    }
    char const* const start = ++p_;
    for (;;) {
        p_ += ordinary(p_, end_);
        if (p_ == end_) {
            return false;
        }
        auto const c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            // A view into the input without the quotes, valid only as long as that text is; `out`
            // is not touched on failure.
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        // An escape would have to be decoded into new storage, which a view into the input cannot
        // give.
        if (c == '\\' || c < 0x20) {
            return false;
        }
        if (!character()) {
            return false;
        }
    }
}

// Accepts escapes, unlike plain_string, because the content is only passed over. p_ must already
// be at the opening quote, as blanks are not skipped here.
bool Skim::skip_string() {
    if (p_ == end_ || *p_ != '"') {
        return false;
    }
    ++p_;
    for (;;) {
        p_ += ordinary(p_, end_);
        if (p_ == end_) {
            return false;
        }
        auto const c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) {
            return false;
        }
        if (c != '\\') {
            if (!character()) {
                return false;
            }
            continue;
        }
        // A backslash as the last byte has no escape letter to read.
        if (end_ - p_ < 2) {
            return false;
        }
        char const e = p_[1];
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
            e == 't') {
            p_ += 2;
            continue;
        }
        if (e != 'u' || end_ - p_ < 6) {
            return false;
        }
        int unit = 0;
        for (int i = 2; i < 6; ++i) {
            int const h = hex(p_[i]);
            if (h < 0) {
                return false;
            }
            unit = unit * 16 + h;
        }
        // Surrogates must pair up; the strict parser judges those.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            return false;
        }
        p_ += 6;
    }
}

// Steps over one character; p_ must not be at end_. The ASCII branch is needed because `ordinary`
// can stop short at a plain byte, and without it the string loops would not advance.
bool Skim::character() {
    if (static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
        return true;
    }
    int const n =
        norvo_base::utf8::sequence_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (n < 0) {
        return false;
    }
    p_ += n;
    return true;
}

bool Skim::small_count(std::uint64_t& out) {
    space();
    char const* const start = p_;
    std::uint64_t n = 0;
    while (p_ != end_ && digit(*p_)) {
        // A long run of digits may wrap n, which is harmless for an unsigned type as the length
        // check then drops the value.
        n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
    }
    auto const digits = p_ - start;
    // Eighteen digits stay below 10^18 and so fit. A lone 0 passes, while 07, an empty run and a
    // minus sign are refused.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) {
        return false;
    }
    // A fraction or an exponent makes it a floating number.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
        return false;
    }
    out = n;
    return true;
}

bool Skim::null() {
    space();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
        return true;
    }
    return false;
}

// Does not look at the byte after the word. Inside an object or array, nullx fails at the next
// step, which wants a comma or a closing bracket.
bool Skim::skip_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
        return false;
    }
    p_ += word.size();
    return true;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept short so that no exponent or length limit
// of the strict parser is near.
bool Skim::skip_number() {
    char const* const start = p_;
    if (p_ != end_ && *p_ == '-') {
        ++p_;
    }
    if (p_ == end_ || !digit(*p_)) {
        return false;
    }
    // Nothing may follow a leading zero but a fraction or an exponent: 012 ends after the 0, and
    // the 1 then fails as a separator.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && digit(*p_)) {
            ++p_;
        }
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        char const* const fraction = p_;
        while (p_ != end_ && digit(*p_)) {
            ++p_;
        }
        if (p_ == fraction) {
            return false;
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        char const* const exponent = p_;
        while (p_ != end_ && digit(*p_)) {
            ++p_;
        }
        if (p_ == exponent || p_ - exponent > 3) {
            return false;
        }
    }
    return p_ - start <= 32;
}

// `depth` is how many more levels may open, which bounds the recursion. With 1, [1] passes, but
// [[1]] is refused at the inner bracket.
bool Skim::skip_value(int depth) {
    switch (peek()) {
        case '"':
            return skip_string();
        case '{':
            if (depth == 0) {
                return false;
            }
            ++p_;
            if (take('}')) {
                return true;
            }
            for (;;) {
                // A key is required on each round, so a comma before the closing brace is refused.
                if (peek() != '"' || !skip_string() || !take(':') || !skip_value(depth - 1)) {
                    return false;
                }
                if (take('}')) {
                    return true;
                }
                if (!take(',')) {
                    return false;
                }
            }
        case '[':
            if (depth == 0) {
                return false;
            }
            ++p_;
            if (take(']')) {
                return true;
            }
            for (;;) {
                // After a comma a closing bracket lands in the default case, so [1,] is refused.
                if (!skip_value(depth - 1)) {
                    return false;
                }
                if (take(']')) {
                    return true;
                }
                if (!take(',')) {
                    return false;
                }
            }
        case 't':
            return skip_word("true");
        case 'f':
            return skip_word("false");
        case 'n':
            return skip_word("null");
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return skip_number();
        default:
            return false;
    }
}

}  // namespace norvo_usage::detail

/*
 * Turns bytes into base64 or hex text and base64 back into bytes. The public base64 functions
 * choose an alphabet and whether padding is used, then share one `encode` and one `decode`;
 * padding and impossible lengths are dealt with before `decode`, which knows nothing of them.
 * Decoding looks characters up in tables built at compile time, with an AVX2 path ahead of the
 * scalar loop for the standard alphabet. A fault comes back as a kind and an offset, which `unb64`
 * reduces to no value and `std_unb64` turns into a message.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/std_base64.hpp"

namespace norvo_base {
namespace {

/// A base64 alphabet: the 64 symbols, of which the last two are all that differ between the
/// standard and the URL-safe one.
struct Alphabet {
    std::string_view symbols;
    char s62;
    char s63;
};

constexpr Alphabet url_safe{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", '-',
                            '_'};
constexpr Alphabet standard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", '+',
                            '/'};

/// Each character's value in an alphabet, -1 outside it.
using Table = std::array<std::int8_t, 256>;

// Starts from -1 everywhere, so what the loop does not reach counts as outside, '=' too: `decode`
// reports it like a bad character.
constexpr Table table_of(Alphabet const& a) {
    Table t{};
    t.fill(-1);
    for (std::size_t i = 0; i < a.symbols.size(); ++i) {
        t[static_cast<unsigned char>(a.symbols[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}

constexpr Table url_safe_table = table_of(url_safe);
constexpr Table standard_table = table_of(standard);

/// A character's value already shifted to its place among the 24 bits of a group of four, one
/// table per place; a character outside the alphabet sets bit 24 in every place.
using Placed = std::array<std::array<std::uint32_t, 256>, 4>;
// Just above the 24 data bits, so it survives OR-ing the four places and one test covers a whole
// group.
constexpr std::uint32_t outside = std::uint32_t{1} << 24;

constexpr Placed placed_of(Table const& t) {
    Placed p{};
    for (std::size_t c = 0; c < 256; ++c) {
        for (std::size_t k = 0; k < 4; ++k) {
            // Place 0 shifts by 18, then 12, 6 and 0: 'B', value 1, becomes 1 << 18 in the first
            // place and stays 1 in the last.
            p[k][c] = t[c] < 0 ? outside
                               : static_cast<std::uint32_t>(t[c]) << (18 - 6 * static_cast<int>(k));
        }
    }
    return p;
}

constexpr Placed url_safe_placed = placed_of(url_safe_table);
constexpr Placed standard_placed = placed_of(standard_table);

Placed const& placed(Table const& t) {
    // Chosen by address, not content: pass one of the two named tables itself, as a copy of the
    // URL-safe one would get the standard places.
    return &t == &url_safe_table ? url_safe_placed : standard_placed;
}

#if defined(__x86_64__)
/// Standard-alphabet groups of 32 characters into 24 bytes with AVX2 (validation by nibble
/// classes, values by a per-class offset, then packing), while at least 8 groups of four are
/// left and `room` allows a 32-byte store. Stops before a block with a character outside the
/// alphabet, which the scalar loop then finds. Returns the groups of four done.
__attribute__((target("avx2"))) std::size_t decode_avx2(unsigned char const* in, std::size_t quads,
                                                        unsigned char* o, std::size_t room) {
    // The two tables give each byte a set of bits by its low and its high half; a shared bit means
    // the byte is outside the alphabet. The low entries all hold 0x10, and so do the high entries
    // for 0, 1 and 8 to 15, which rejects control characters and bytes from 0x80 up.
    __m256i const lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    __m256i const lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    __m256i const lut_roll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    __m256i const mask_2f = _mm256_set1_epi8(0x2F);
    __m256i const pack_shuffle =
        _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m256i const pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    std::size_t q = 0;
    // Each store writes 32 bytes of which 24 count, so 8 more must fit: a text of 32 characters
    // gives 24 bytes and is left to the scalar loop, one of 44 gives 33 and gets one block.
    for (; q + 8 <= quads && q * 3 + 32 <= room; q += 8) {
        __m256i str = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + q * 4));
        // The shift works on 32-bit lanes and pulls bits in from the next byte. The mask clears
        // bit 7, which would make the shuffle give zero; the shuffle itself ignores bits 4 to 6.
        __m256i const hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
        __m256i const lo_nibbles = _mm256_and_si256(str, mask_2f);
        __m256i const hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        __m256i const lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        if (!_mm256_testz_si256(lo, hi)) {
            break;
        }
        // '/' and '+' share the high half 2 but need different offsets. The compare gives -1 for
        // '/', which moves it to entry 1: 47 + 16 = 63, while '+' takes entry 2: 43 + 19 = 62.
        __m256i const eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
        __m256i const roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        str = _mm256_add_epi8(str, roll);
        // Joins values two by two, first * 64 + second, and then the pairs, first * 4096 + second,
        // which leaves 24 bits in each 32-bit lane.
        __m256i const pairs = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
        __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // Puts each group's three bytes high first and packs them to 12 per half; the next step
        // closes the gap between the halves and leaves zeros in the last 8 bytes.
        out = _mm256_shuffle_epi8(out, pack_shuffle);
        out = _mm256_permutevar8x32_epi32(out, pack_lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + q * 3), out);
    }
    return q;
}

bool has_avx2() {
    static bool const has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::string encode(unsigned char const* data, std::size_t size, Alphabet const& a, bool pad) {
    auto const* symbols = a.symbols.data();
    std::size_t const whole = size / 3;
    std::size_t const rest = size - whole * 3;
    std::size_t tail = 0;
    if (rest > 0) {
        // Unpadded, one byte left over needs 2 characters and two need 3: 4 bytes give 6
        // characters, or 8 with padding.
        tail = pad ? 4 : rest + 1;
    }
    std::string out(whole * 4 + tail, '\0');
    char* o = out.data();
    for (std::size_t q = 0; q < whole; ++q, data += 3, o += 4) {
        std::uint32_t n =
            (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | std::uint32_t{data[2]};
        o[0] = symbols[(n >> 18) & 63];
        o[1] = symbols[(n >> 12) & 63];
        o[2] = symbols[(n >> 6) & 63];
        o[3] = symbols[n & 63];
    }
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{data[0]} << 16;
        o[0] = symbols[(n >> 18) & 63];
        o[1] = symbols[(n >> 12) & 63];
        if (pad) {
            o[2] = '=';
            o[3] = '=';
        }
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8);
        o[0] = symbols[(n >> 18) & 63];
        o[1] = symbols[(n >> 12) & 63];
        o[2] = symbols[(n >> 6) & 63];
        if (pad) {
            o[3] = '=';
        }
    }
    return out;
}

/// Why unpadded text did not decode: a character outside the alphabet at `offset`, or bits
/// left over in the last character that are not zero.
struct DecodeFault {
    enum class Kind { bad_character, trailing_bits } kind;
    // Counts from the start of the text given to `decode`; stays 0 for trailing bits and means
    // nothing there.
    std::size_t offset = 0;
};

/// Appends the bytes of `text`, which holds no padding, to `out`: four characters at a time.
template <class Bytes>
std::optional<DecodeFault> decode(std::string_view text, Table const& t, Bytes& out) {
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const whole = text.size() / 4;
    std::size_t const rest = text.size() - whole * 4;
    // The first character outside the alphabet among `count` from `at`.
    auto bad_at = [&](std::size_t at, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            if (t[in[at + k]] < 0) {
                return DecodeFault{DecodeFault::Kind::bad_character, at + k};
            }
        }
        return DecodeFault{DecodeFault::Kind::bad_character, at};
    };
    // Keeps what `out` already holds and grows it to the final size first, so the loops write
    // through a plain pointer. After a fault the new bytes are not all filled in, and the caller
    // has to drop them.
    std::size_t const start = out.size();
    // Two characters left over add one byte and three add two. A single one holds 6 bits, less
    // than a byte, and adds none; the callers keep that length out.
    out.resize(start + whole * 3 + (rest > 1 ? rest - 1 : 0));
    auto* o = reinterpret_cast<unsigned char*>(out.data()) + start;
    auto const& p = placed(t);
    std::size_t q = 0;
#if defined(__x86_64__)
    if (&t == &standard_table && has_avx2()) {
        // May stop early for space or a bad character; the loop below goes on from `q` either way
        // and finds the exact offset.
        q = decode_avx2(in, whole, o, out.size() - start);
        o += q * 3;
    }
#endif
    for (; q < whole; ++q, o += 3) {
        std::size_t const at = q * 4;
        std::uint32_t const n =
            p[0][in[at]] | p[1][in[at + 1]] | p[2][in[at + 2]] | p[3][in[at + 3]];
        if ((n & outside) != 0) {
            return bad_at(at, 4);
        }
        o[0] = static_cast<unsigned char>(n >> 16);
        o[1] = static_cast<unsigned char>(n >> 8);
        o[2] = static_cast<unsigned char>(n);
    }
    if (rest == 0) {
        return std::nullopt;
    }
    std::size_t const at = whole * 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < rest; ++k) {
        int const v = t[in[at + k]];
        if (v < 0) {
            return bad_at(at, rest);
        }
        n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // What is left over must be zero bits, else two texts would decode to the same bytes.
    std::size_t const left = (rest * 6) % 8;
    // "QQ" is 16 and 16, 12 bits with 4 left over, all zero, and gives 0x41; "QR" ends in 17,
    // leaves a 1 there and is refused.
    if ((n & ((std::uint32_t{1} << left) - 1)) != 0) {
        return DecodeFault{DecodeFault::Kind::trailing_bits};
    }
    n >>= left;
    // Fills from the last byte back, as the low 8 bits of `n` belong to the last one.
    for (std::size_t k = rest - 1; k-- > 0;) {
        o[k] = static_cast<unsigned char>(n);
        n >>= 8;
    }
    return std::nullopt;
}

// The two lower-case digits of each byte, high first.
constexpr auto hex_pairs = [] {
    constexpr std::string_view digits = "0123456789abcdef";
    std::array<char, 512> t{};
    for (std::size_t b = 0; b < 256; ++b) {
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 15];
    }
    return t;
}();

std::string to_hex(unsigned char const* data, std::size_t size) {
    std::string out;
    out.resize_and_overwrite(size * 2, [&](char* d, std::size_t) {
        for (std::size_t i = 0; i < size; ++i) {
            std::memcpy(d + 2 * i, &hex_pairs[2 * std::size_t{data[i]}], 2);
        }
        return size * 2;
    });
    return out;
}

}  // namespace

std::string b64(std::span<std::byte const> bytes) {
    return encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), url_safe,
                  false);
}

std::string b64(std::span<unsigned char const> bytes) {
    return encode(bytes.data(), bytes.size(), url_safe, false);
}

std::optional<std::vector<std::byte>> unb64(std::string_view text) {
    // One character over a multiple of four cannot hold a byte, and `decode` would let a final 'A'
    // through as zero bits.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::vector<std::byte> out;
    // A returned fault reads as true here, so this branch is the failure.
    if (decode(text, url_safe_table, out)) {
        return std::nullopt;
    }
    return out;
}

std::string std_b64(std::string_view bytes) {
    return encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), standard,
                  true);
}

std::expected<std::string, std::string> std_unb64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("{} characters is not a multiple of four", text.size()));
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        // At most two '=' are taken off, so "====" leaves "==", which `decode` refuses at offset 0
        // and which is reported as padding inside the text.
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    auto const fault = decode(text.substr(0, text.size() - pad), standard_table, out);
    if (!fault) {
        return out;
    }
    // Must come before the offset is used, as this kind has none.
    if (fault->kind == DecodeFault::Kind::trailing_bits) {
        return std::unexpected(std::string("non-zero trailing bits before the padding"));
    }
    if (text[fault->offset] == '=') {
        return std::unexpected(fmt::format("padding inside the text at offset {}", fault->offset));
    }
    return std::unexpected(fmt::format("invalid character at offset {}", fault->offset));
}

std::string hex(std::span<std::byte const> bytes) {
    return to_hex(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

std::string hex(std::span<unsigned char const> bytes) { return to_hex(bytes.data(), bytes.size()); }

}  // namespace norvo_base

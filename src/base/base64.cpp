#include "base/base64.hpp"

#include <cstdint>
#include <fmt/format.h>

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

int value_of(char c, Alphabet const& a) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == a.s62) {
        return 62;
    }
    if (c == a.s63) {
        return 63;
    }
    return -1;
}

std::string encode(unsigned char const* data, std::size_t size, Alphabet const& a, bool pad) {
    auto const& symbols = a.symbols;
    std::string out;
    out.reserve(pad ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                          std::uint32_t{data[i + 2]};
        out += symbols[(n >> 18) & 63];
        out += symbols[(n >> 12) & 63];
        out += symbols[(n >> 6) & 63];
        out += symbols[n & 63];
    }
    std::size_t const rest = size - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += symbols[(n >> 18) & 63];
        out += symbols[(n >> 12) & 63];
        if (pad) {
            out += "==";
        }
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += symbols[(n >> 18) & 63];
        out += symbols[(n >> 12) & 63];
        out += symbols[(n >> 6) & 63];
        if (pad) {
            out += '=';
        }
    }
    return out;
}

/// Why unpadded text did not decode: a character outside the alphabet at `offset`, or bits
/// left over in the last character that are not zero.
struct DecodeFault {
    enum class Kind { bad_character, trailing_bits } kind;
    std::size_t offset = 0;
};

/// Appends the bytes of `text`, which holds no padding, to `out`.
template <class Bytes>
std::optional<DecodeFault> decode(std::string_view text, Alphabet const& a, Bytes& out) {
    using Byte = typename Bytes::value_type;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = value_of(text[i], a);
        if (v < 0) {
            return DecodeFault{DecodeFault::Kind::bad_character, i};
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<Byte>((acc >> bits) & 0xff));
        }
    }
    // What is left over must be zero bits, else two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((std::uint32_t{1} << bits) - 1)) != 0) {
        return DecodeFault{DecodeFault::Kind::trailing_bits};
    }
    return std::nullopt;
}

std::string to_hex(unsigned char const* data, std::size_t size) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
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
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::vector<std::byte> out;
    if (decode(text, url_safe, out)) {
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
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    auto const fault = decode(text.substr(0, text.size() - pad), standard, out);
    if (!fault) {
        return out;
    }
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

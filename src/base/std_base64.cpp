/*
 * Converts between bytes and base64 text. Encoding packs three bytes into a 24-bit number and cuts
 * it into four 6-bit indexes; decoding collects 6-bit values in an accumulator and takes out a
 * byte whenever eight bits are there. Both use the same character order, so `value_of` must stay
 * the inverse of `alphabet`.
 */
#include "base/std_base64.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace norvo_base {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string std_b64(std::string_view bytes) {
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const size = bytes.size();
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                          std::uint32_t{data[i + 2]};
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left gives 8 bits, so two characters and "=="; two give 16 bits, so three
    // characters and "=". The missing low bits are zero, which the decoder insists on.
    std::size_t const rest = size - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> std_unb64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("{} characters is not a multiple of four", text.size()));
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        // At most two "=" count as padding; a third stays in the body and is refused there, as in
        // "Z===" at offset 1.
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::size_t const body = text.size() - pad;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int v = value_of(text[i]);
        if (v < 0) {
            if (text[i] == '=') {
                return std::unexpected(fmt::format("padding inside the text at offset {}", i));
            }
            return std::unexpected(fmt::format("invalid character at offset {}", i));
        }
        // Old bits may shift out of the top: at most six unread bits remain from before, so the
        // low twelve are all that is still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // "Zh==" holds 25 and 33, and after one byte the low four bits are 0001, so it is refused;
    // "Zg==" ends in 0000 and gives "f".
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return std::unexpected(std::string("non-zero trailing bits before the padding"));
    }
    return out;
}

}  // namespace norvo_base

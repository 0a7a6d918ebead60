#include "machine/journal/sorted_json.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace norvo_machine::journal {
namespace {

// The digest as OpenSSL's EVP road gives it, in lowercase hexadecimal.
std::string evp_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr), 1);
    std::string out;
    constexpr std::string_view digits = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Lengths around the 64-byte block and its 55-byte padding limit, and texts of many blocks,
// with every byte value in them.
TEST(Sha256Hex, IsTheDigestEvpGivesForTextsAroundEveryBlockBoundary) {
    for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            text[i] = static_cast<char>((i * 131 + 7) % 256);
        }
        auto const expected = evp_hex(text);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(sha256_hex(text), expected);
        // Appended after what the line already holds, which is left as it was.
        std::string line = R"({"digest":")";
        append_sha256_hex(line, text);
        EXPECT_EQ(line, R"({"digest":")" + expected);
    }
}

}  // namespace
}  // namespace norvo_machine::journal

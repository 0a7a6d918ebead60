/*
 * Checks fingerprint against known digests through both overloads, and checks that BoxSecret
 * copies its input once and then moves by pointer.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "secret/box_secret.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_secret {
namespace {

std::span<unsigned char const> text_bytes(std::string const& text) {
    return {reinterpret_cast<unsigned char const*>(text.data()), text.size()};
}

TEST(Fingerprint, NamesTheByteCountAndTheDigestsFirstFourBytes) {
    struct Case {
        std::string bytes;
        std::string text;
    };

    // SHA-256("abc") = ba7816bf..., SHA-256("") = e3b0c442...
    std::vector<Case> cases = {
        {"abc", "3:ba7816bf"},
        {"", "0:e3b0c442"},
        {std::string(32, '\0'), "32:66687aad"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fingerprint(text_bytes(c.bytes)), c.text);
        EXPECT_EQ(fingerprint(std::as_bytes(text_bytes(c.bytes))), c.text);
    }
}

TEST(BoxSecret, HoldsItsOwnCopyAndMovesWithoutCopying) {
    std::array<unsigned char, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Bytes run from 1 to 32, so none is zero and the clearing below cannot go unnoticed.
        raw[i] = static_cast<unsigned char>(i + 1);
    }
    BoxSecret secret{raw};
    // If the secret only referred to raw, the next two checks would now read zeros.
    raw.fill(0);
    EXPECT_EQ(secret.bytes()[0], 1);
    EXPECT_EQ(secret.bytes()[31], 32);
    // The same address after the move shows that the heap block itself changed hands.
    unsigned char const* block = secret.bytes().data();
    BoxSecret moved = std::move(secret);
    EXPECT_EQ(moved.bytes().data(), block);
}

}  // namespace
}  // namespace norvo_secret

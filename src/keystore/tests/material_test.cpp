/*
 * Checks that key material keeps the bytes it is given, that random keys differ and duplicates are
 * separate, and that a fingerprint shows a short digest instead of the key.
 */
#include "keystore/material.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

#include "base/result.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_keystore {
namespace {

TEST(MaterialTest, WrapsTheGivenBytes) {
    std::array<std::byte, 32> raw{};
    raw[0] = std::byte{7};
    raw[31] = std::byte{9};
    Material m(raw);
    EXPECT_TRUE(std::ranges::equal(m.bytes(), raw));
}

TEST(MaterialTest, RandomKeysAreFreshEachTime) {
    auto a = Material::random();
    auto b = Material::random();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(std::ranges::equal(a->bytes(), b->bytes()));
}

TEST(MaterialTest, DuplicateIsAnIndependentEqualCopy) {
    auto a = NORVO_MUST(Material::random());
    auto b = a.duplicate();
    EXPECT_TRUE(std::ranges::equal(a.bytes(), b.bytes()));
    // Equal content at different addresses proves a real copy, which has to outlive the move of a
    // below.
    EXPECT_NE(a.bytes().data(), b.bytes().data());
    Material moved = std::move(a);
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), b.bytes()));
}

TEST(FingerprintTest, IsTheLengthAndTheFirstFourDigestBytes) {
    std::array<std::byte, 32> zeros{};
    std::array<std::byte, 32> ones{};
    ones.fill(std::byte{1});
    // 32 is the byte count in decimal, and 66687aad is four digest bytes in hex.
    EXPECT_EQ(norvo_secret::fingerprint(zeros), "32:66687aad");
    EXPECT_EQ(norvo_secret::fingerprint(ones), "32:72cd6e84");
    EXPECT_EQ(norvo_secret::fingerprint(std::span<std::byte const>{}), "0:e3b0c442");
}

}  // namespace
}  // namespace norvo_keystore

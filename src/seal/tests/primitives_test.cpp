/*
 * Checks the primitives that sealing is built on: base64url, X25519, HKDF-SHA256 and AES-256-GCM,
 * along with the error texts. The algorithms are compared with published vectors, written in hex
 * and converted by the small helpers at the top, so agreement with other implementations is tested
 * and not just a round trip. Further tests feed malformed text, low-order points and altered
 * ciphertext and expect a refusal.
 */
#include "seal/primitives.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace norvo_seal {
namespace {

// Reads two digits at a time, so a last odd digit is dropped: "abc" gives the single byte 0xab.
// std::stoi throws if a pair does not start with a hex digit.
std::vector<unsigned char> unhex(std::string_view text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The copy is not bounded by the key's size, so text must hold at most 64 digits. Shorter text
// leaves the remaining bytes zero.
Key key_hex(std::string_view text) {
    auto bytes = unhex(text);
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string hex(std::span<unsigned char const> bytes) { return norvo_base::hex(bytes); }

// The span borrows the characters, so the text has to outlive it.
std::span<unsigned char const> text_bytes(std::string_view text) {
    return {reinterpret_cast<unsigned char const*>(text.data()), text.size()};
}

TEST(Base64url, EncodesTheRfc4648VectorsWithoutPaddingAndDecodesThemBack) {
    // The lengths cover each remainder modulo 3. The last pair reaches the two characters that
    // differ from plain base64: the bits of fb ff split into 62, 63 and 60, which are "-", "_" and
    // "8".
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (auto const& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(b64(text_bytes(bytes)), text);
        auto back = unb64(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
    }
}

TEST(Base64url, RefusesPaddingForeignCharactersAndNonCanonicalText) {
    // "Zh" carries the same whole byte as "Zg", but its four leftover bits are 0001 instead of
    // zero, so accepting it would give one byte string two spellings. "Z" holds just 6 bits, too
    // few for a byte.
    for (std::string_view text : {"Zg==", "Zm8=", "Zm9v+/", "Zh", "Z", "Zm9v Yg"}) {
        SCOPED_TRACE(text);
        auto r = unb64(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "bad key: not base64url");
    }
}

TEST(Base64url, KeysMustBeThirtyTwoBytes) {
    // 31 bytes encode to valid base64url, so it is the length check that refuses them.
    std::vector<unsigned char> short_key(31, 7);
    auto r = unb64_key(b64(short_key));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bad key: not 32 bytes");
    std::vector<unsigned char> key(32, 7);
    EXPECT_TRUE(unb64_key(b64(key)).has_value());
}

TEST(X25519, MatchesTheRfc7748Vectors) {
    // Section 5.2, first vector.
    auto out = x25519(key_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                      key_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    // Section 6.1: both sides' public keys and their shared secret.
    Key alice = key_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    Key bob = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Key alice_public = x25519_public(alice);
    Key bob_public = x25519_public(bob);
    EXPECT_EQ(hex(alice_public),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared_a = x25519(alice, bob_public);
    auto shared_b = x25519(bob, alice_public);
    ASSERT_TRUE(shared_a && shared_b);
    EXPECT_EQ(hex(*shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // This agreement is what lets the sender and the machine derive the same keys without sending
    // a secret.
    EXPECT_EQ(*shared_a, *shared_b);
}

// X25519 clamps the secret to a multiple of 8, which sends points of such small order to an
// all-zero result whatever the secret is. The optional comes back empty, and open_call turns that
// into a bad key error.
TEST(X25519, GivesNothingForLowOrderPoints) {
    Key secret = key_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    Key zero{};
    Key one{};
    one[0] = 1;
    EXPECT_FALSE(x25519(secret, zero).has_value());
    EXPECT_FALSE(x25519(secret, one).has_value());
}

TEST(HkdfSha256, MatchesTheRfc5869Vectors) {
    // 42 bytes are more than one SHA-256 output of 32, so the expansion has to run a second round
    // and cut it to 10 bytes.
    std::vector<unsigned char> ikm(22, 0x0b);
    auto case1 =
        hkdf_sha256(unhex("000102030405060708090a0b0c"), ikm, unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(
        hex(case1),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    auto case3 = hkdf_sha256({}, ikm, {}, 42);
    EXPECT_EQ(
        hex(case3),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // An empty salt is the same as 32 zero bytes.
    std::vector<unsigned char> zeros(32, 0);
    // HMAC pads a short key with zeros up to its 64-byte block, so both salts become the same
    // block.
    EXPECT_EQ(hkdf_sha256(zeros, ikm, {}, 42), case3);
}

// Apart from the name, the fields are hex, and the last 32 digits of the sealed text are the tag.
struct GcmCase {
    std::string name;
    std::string key;
    std::string nonce;
    std::string plaintext;
    std::string sealed;  // ciphertext then tag
};

// With an empty plaintext the output is the 16-byte tag alone. Sealing is deterministic for a
// given key and nonce, so the output can be compared exactly before it is opened again.
TEST(Aes256Gcm, MatchesThePublishedVectorsWithoutAssociatedData) {
    std::vector<GcmCase> cases = {
        {"empty", std::string(64, '0'), std::string(24, '0'), "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"one zero block", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
         "49a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
         "56828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Key key = key_hex(c.key);
        Nonce nonce{};
        auto n = unhex(c.nonce);
        std::copy(n.begin(), n.end(), nonce.begin());
        auto sealed = aead_seal(key, nonce, unhex(c.plaintext));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(hex(*sealed), c.sealed);
        auto opened = aead_open(key, nonce, *sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(hex(*opened), c.plaintext);
    }
}

TEST(Aes256Gcm, RefusesShortInputAndAnyChangedByte) {
    Key key{};
    key[5] = 9;
    auto sealed = aead_seal(key, Nonce{}, text_bytes("sealed words"));
    ASSERT_TRUE(sealed.has_value());
    // One byte less than the 16-byte tag, so there is no complete tag to verify.
    std::vector<unsigned char> too_short(15, 0);
    EXPECT_EQ(aead_open(key, Nonce{}, too_short).error().kind, SealErrorKind::does_not_open);
    // The sealed text is 12 bytes of ciphertext and 16 of tag, so the 28 rounds change one bit in
    // each byte of both.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        SCOPED_TRACE(i);
        auto changed = *sealed;
        changed[i] ^= 0x20;
        EXPECT_EQ(aead_open(key, Nonce{}, changed).error().kind, SealErrorKind::does_not_open);
    }
    // The nonce is not part of the sealed bytes, so a wrong one has to show up as a failed tag.
    Nonce other{};
    other[11] = 1;
    EXPECT_FALSE(aead_open(key, other, *sealed).has_value());
}

TEST(SealError, EveryKindHasItsText) {
    // Callers see these sentences and other tests compare them literally, so a change of wording
    // has to be made here as well.
    std::vector<std::pair<SealError, std::string>> cases = {
        {SealError::not_sealed(), "not a sealed payload"},
        {SealError::bad_key("not base64url"), "bad key: not base64url"},
        {SealError::bad_key("not 32 bytes"), "bad key: not 32 bytes"},
        {SealError::bad_key("low-order point"), "bad key: low-order point"},
        {SealError::does_not_open(),
         "sealed payload does not open (wrong key, machine or tool, or changed on the way)"},
        {SealError::not_call(), "sealed call is not {ts, args} JSON"},
        {SealError::no_random("getrandom failed"), "no random source: getrandom failed"},
        {SealError::too_large(), "too large to seal"},
    };
    for (auto const& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
    }
}

}  // namespace
}  // namespace norvo_seal

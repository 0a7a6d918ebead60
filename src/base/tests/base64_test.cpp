/*
 * Tests the unpadded URL-safe base64, the padded standard base64 and the hex writer. Fixed vectors
 * pin the exact text, and round trips over many lengths check that decoding undoes encoding.
 * Faulty texts check refusal, and for the standard decoder also the exact message and offset, so a
 * change of wording there breaks these tests.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/std_base64.hpp"

namespace norvo_base {
namespace {

// The span borrows the characters of `s`, so they must outlive it; here it is passed straight into
// a call.
std::span<unsigned char const> bytes_of(std::string_view s) {
    return {reinterpret_cast<unsigned char const*>(s.data()), s.size()};
}

TEST(Base64, EncodesTheRfcVectorsWithoutPadding) {
    struct Case {
        std::string_view in, out;
    };

    // The last case reaches both characters in which the alphabets differ: FB FF splits into 62,
    // 63 and 60, written "-_8" here and "+/8=" in the standard form.
    for (auto [in, out] : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                           Case{"foob", "Zm9vYg"}, Case{"fooba", "Zm9vYmE"},
                           Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "-_8"}}) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(b64(bytes_of(in)), out);
        auto back = unb64(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(back->data()), back->size()), in);
    }
}

TEST(Base64, ThirtyTwoBytesAreFortyThreeCharacters) {
    std::vector<unsigned char> key(32, 0xab);
    // 32 bytes are 256 bits: 42 characters carry 252, and a 43rd takes the last four. Likewise 64
    // bytes are 512 bits, 85 characters carry 510, and an 86th takes two.
    EXPECT_EQ(b64(key).size(), 43u);
    std::vector<unsigned char> sig(64, 0x01);
    EXPECT_EQ(b64(sig).size(), 86u);
}

TEST(Base64, RefusesEveryTextThatIsNotCanonicalUnpaddedUrlSafe) {
    // In order: two padded texts, two with characters of the standard alphabet, a lone character,
    // two with non-zero leftover bits (h is 33, 9 is 61), one with a blank, and one whose fifth
    // character is too little for a byte.
    for (std::string_view bad :
         {"Zg==", "Zm8=", "Zm9v+A", "Zm9v/w", "Z", "Zh", "Zm9", "Zm 9v", "Zm9vY"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(unb64(bad));
    }
}

TEST(StdBase64, EncodesTheRfcVectorsPaddedAndBack) {
    struct Case {
        std::string_view in, out;
    };

    for (auto [in, out] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                           Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="},
                           Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "+/8="}}) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(std_b64(in), out);
        auto back = std_unb64(out);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, in);
    }
}

TEST(StdBase64, NamesEachFault) {
    struct Case {
        std::string_view text, error;
    };

    // The length is judged first, so "Zm9" is reported for its size and not for its leftover bits.
    // "Z=9v" does not end in "=", so none of it counts as padding.
    for (auto [text, error] : {Case{"Zm9", "3 characters is not a multiple of four"},
                               Case{"Zm-v", "invalid character at offset 2"},
                               Case{"Z=9v", "padding inside the text at offset 1"},
                               Case{"Z===", "padding inside the text at offset 1"},
                               Case{"Zh==", "non-zero trailing bits before the padding"}}) {
        SCOPED_TRACE(std::string(text));
        auto decoded = std_unb64(text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), error);
    }
}

TEST(StdBase64, EveryLengthRoundTripsAndABadCharacterIsFoundWhereItIs) {
    std::string bytes;
    for (std::size_t n = 0; n < 200; ++n) {
        SCOPED_TRACE(n);
        auto text = std_b64(bytes);
        // The size is rounded up to whole groups of three: 1 and 3 bytes give 4 characters, 4
        // bytes give 8.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = std_unb64(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, bytes);
        auto url = b64(bytes_of(bytes));
        auto url_back = unb64(url);
        ASSERT_TRUE(url_back);
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(url_back->data()), url_back->size()),
                  bytes);
        // Only the characters before the padding are spoiled. Turning "Zg==" into "Zg=*" would
        // instead report padding inside the text at offset 2. Without any "=", `find` returns npos
        // and the whole text is kept.
        auto unpadded = text.substr(0, text.find('='));
        for (std::size_t at = 0; at < unpadded.size(); ++at) {
            auto bad = text;
            bad[at] = '*';
            EXPECT_EQ(std_unb64(bad).error(), "invalid character at offset " + std::to_string(at));
        }
        // Appending last means that round n works on exactly n bytes, starting with the empty
        // string.
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
}

TEST(StdBase64, EveryCharacterValueIsJudgedAlikeWhereverItStandsInALongText) {
    // Long enough that whole blocks of 32 characters decode together, with a tail after them.
    std::string bytes;
    // 150 is a multiple of three, so the text is 200 characters without padding. No bits are left
    // over, and any alphabet character can stand anywhere and still decode.
    for (std::size_t i = 0; i < 150; ++i) {
        bytes.push_back(static_cast<char>(i * 53 + 7));
    }
    auto const text = std_b64(bytes);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        // Offsets must stay clear of the last two characters, 198 and 199, where "=" could count
        // as padding and the message would differ.
        for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{32},
                               std::size_t{63}, std::size_t{100}, std::size_t{191}}) {
            SCOPED_TRACE(::testing::Message() << "character " << c << " at " << at);
            auto changed = text;
            changed[at] = static_cast<char>(c);
            auto decoded = std_unb64(changed);
            if (alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
                ASSERT_TRUE(decoded) << decoded.error();
                // Encoding again shows that the replaced character reached the decoded bytes,
                // which acceptance alone would not.
                EXPECT_EQ(std_b64(*decoded), changed);
            } else if (c == '=') {
                ASSERT_FALSE(decoded);
                EXPECT_EQ(decoded.error(),
                          "padding inside the text at offset " + std::to_string(at));
            } else {
                ASSERT_FALSE(decoded);
                EXPECT_EQ(decoded.error(), "invalid character at offset " + std::to_string(at));
            }
        }
    }
}

TEST(Hex, WritesLowerCaseHighDigitFirst) { EXPECT_EQ(hex(bytes_of("\x01\xab\xff")), "01abff"); }

TEST(Hex, WritesEveryByteValueAsItsTwoDigits) {
    std::vector<unsigned char> all;
    std::string want;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<unsigned char>(b));
        // The high four bits pick the first digit: 0xab gives 10 and 11, hence "ab", and values
        // below 16 keep their leading zero.
        want += "0123456789abcdef"[b >> 4];
        want += "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(hex(std::span<unsigned char const>(all)), want);
    EXPECT_EQ(hex(std::span<unsigned char const>{}), "");
}

}  // namespace
}  // namespace norvo_base

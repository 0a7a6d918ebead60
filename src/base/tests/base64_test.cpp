#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace norvo_base {
namespace {

std::span<unsigned char const> bytes_of(std::string_view s) {
    return {reinterpret_cast<unsigned char const*>(s.data()), s.size()};
}

TEST(Base64, EncodesTheRfcVectorsWithoutPadding) {
    struct Case {
        std::string_view in, out;
    };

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
    EXPECT_EQ(b64(key).size(), 43u);
    std::vector<unsigned char> sig(64, 0x01);
    EXPECT_EQ(b64(sig).size(), 86u);
}

TEST(Base64, RefusesEveryTextThatIsNotCanonicalUnpaddedUrlSafe) {
    for (std::string_view bad :
         {"Zg==", "Zm8=", "Zm9v+A", "Zm9v/w", "Z", "Zh", "Zm9", "Zm 9v", "Zm9vY"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(unb64(bad));
    }
}

TEST(Hex, WritesLowerCaseHighDigitFirst) { EXPECT_EQ(hex(bytes_of("\x01\xab\xff")), "01abff"); }

}  // namespace
}  // namespace norvo_base

#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace norvo_base;

TEST(Utf8, ReplacesEachMaximalIllFormedSubsequence) {
    std::string const r(utf8::replacement);

    struct Case {
        std::string in;
        std::string out;
        std::size_t first_invalid;
    };

    auto const npos = std::string_view::npos;
    Case const cases[] = {
        {"", "", npos},
        {"plain", "plain", npos},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         npos},
        {"a\xFF"
         "b",
         "a" + r + "b", 1},
        {"\xE2\x82", r, 0},  // cut short at the end: one replacement
        {"ab\xE2\x82"
         "a",
         "ab" + r + "a", 2},                     // cut short before ASCII
        {"\xC0\xAF", r + r, 0},                  // overlong lead byte, then a stray continuation
        {"\xE0\x80\x80", r + r + r, 0},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r, 0},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, 0},  // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", npos},  // U+10FFFF itself
        {"\xF0\x9F\x98", r, 0},
        {"\x80\x80", r + r, 0},
        {std::string("a\0b", 3), std::string("a\0b", 3), npos},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(utf8::lossy(c.in), c.out);
        EXPECT_EQ(utf8::first_invalid(c.in), c.first_invalid);
        EXPECT_EQ(utf8::is_valid(c.in), c.first_invalid == npos);
        EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.in)));
    }
}

TEST(Utf8, LeadLengthAgreesWithTheSequencesItStarts) {
    // Each lead byte followed by enough continuation bytes that the smallest lead of its
    // length is well-formed: the length matches what sequence_at reads.
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        auto const lead = static_cast<unsigned char>(b);
        auto const n = norvo_base::utf8::lead_length(lead);
        std::string s(1, static_cast<char>(lead));
        s += (lead == 0xE0) ? "\xA0\x80" : (lead == 0xF0) ? "\x90\x80\x80" : "\x80\x80\x80";
        int const read = norvo_base::utf8::sequence_at(s, 0);
        if (n == 0) {
            EXPECT_TRUE(lead < 0x80 || read < 0) << read;
        } else {
            EXPECT_EQ(read, static_cast<int>(n));
        }
    }
}

TEST(Utf8, CountsTheBytesThatStartACharacter) {
    EXPECT_EQ(utf8::scalar_count(""), 0u);
    EXPECT_EQ(utf8::scalar_count("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), 8u);
    EXPECT_EQ(utf8::scalar_count("a\x80\x80"), 1u) << "stray continuation bytes count as none";
}

}  // namespace

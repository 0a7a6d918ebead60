#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <string>

#include "base/utf8_case.hpp"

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

TEST(Utf8, ScanTellsACharacterCutShortByTheEndFromABrokenOne) {
    struct Case {
        std::string in;
        std::size_t valid;
        bool cut;
    };

    Case const cases[] = {
        {"", 0, false},
        {"caf\xC3\xA9", 5, false},
        {"ab\xE2\x82", 2, true},  // more bytes may complete it
        {"\xF0\x9F\x98", 0, true},
        {"a\xC3", 1, true},
        {"ab\xE2\x82"
         "c",
         2, false},           // broken by the byte after it
        {"a\x80", 1, false},  // a stray continuation byte is never completed
        {"a\xC0", 1, false},  // nor a byte that starts nothing
        {"a\xFF", 1, false},
        {"a\xED\xA0", 1, false},      // a surrogate's start
        {"a\xE0\x80", 1, false},      // an overlong start
        {"a\xF4\x90", 1, false},      // above U+10FFFF
        {"a\xFF\xE2\x82", 1, false},  // the first fault is not at the end
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        auto const scan = utf8::scan(c.in);
        EXPECT_EQ(scan.valid, c.valid);
        EXPECT_EQ(scan.cut_at_end, c.cut);
    }
}

TEST(Utf8, FirstCharsCutsBetweenCharacters) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };

    Case const cases[] = {
        {"h\xC3\xA9llo \xE2\x9C\x93 and more", 7, "h\xC3\xA9llo \xE2\x9C\x93"},
        {"short", 1000, "short"},
        {"", 0, ""},
        {"abc", 0, ""},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
        {"\xE2\x82"
         "ab",
         2,
         "\xE2\x82"
         "a"},  // a broken sequence counts as one character
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(utf8::first_chars(c.in, c.n), c.out);
    }
}

TEST(Utf8, AppendEncodesEachLengthAndDecodeReadsItBack) {
    for (char32_t c :
         {U'\0', U'A', U'\u007F', U'\u0080', U'\u00E9', U'\u07FF', U'\u0800', U'\u20AC', U'\uFFFD',
          U'\uFFFF', U'\U00010000', U'\U0001F600', U'\U0010FFFF'}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        std::string s;
        utf8::append(s, c);
        EXPECT_TRUE(utf8::is_valid(s));
        EXPECT_EQ(utf8::scalar_count(s), 1u);
        EXPECT_EQ(utf8::decode(s), std::u32string(1, c));
    }
}

TEST(Utf8, LowerSimpleMapsEachCharacterAndKeepsBrokenBytes) {
    struct Case {
        std::string in;
        std::string out;
    };

    Case const cases[] = {
        {"\xC3\x84\xC3\x96\xC3\x9C \xCE\xA3\xCE\x91\xCE\xA3 \xD0\x94\xD0\x9E\xD0\x9C "
         "Stra\xC3\x9F"
         "e",
         "\xC3\xA4\xC3\xB6\xC3\xBC \xCF\x83\xCE\xB1\xCF\x83 \xD0\xB4\xD0\xBE\xD0\xBC "
         "stra\xC3\x9F"
         "e"},  // ÄÖÜ ΣΑΣ ДОМ Straße: a word's last sigma stays σ
        {"ABC xyz 09", "abc xyz 09"},
        {"A\xFF"
         "B\xE2\x82",
         "a\xFF"
         "b\xE2\x82"},
        {"\xC0\xC1Z", "\xC0\xC1z"},
        {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(utf8::lower_simple(c.in), c.out);
    }
}

TEST(Utf8, LowerSimpleFindsANeedleWhereFullLoweringWouldNot) {
    // Full lowering makes the needle's last sigma final, the haystack's is not: only the
    // simple mapping keeps a lowered needle inside a lowered text.
    std::string const needle = "\xCE\xA3\xCE\x91\xCE\xA3";          // ΣΑΣ
    std::string const text = "x\xCE\xA3\xCE\x91\xCE\xA3\xCE\x91y";  // xΣΑΣΑy
    EXPECT_NE(utf8::lower_simple(text).find(utf8::lower_simple(needle)), std::string::npos);
    EXPECT_NE(utf8::to_lower(utf8::decode(needle)), utf8::decode(utf8::lower_simple(needle)));
}

}  // namespace

#include "platform/detail/lossy_utf8.hpp"

#include <gtest/gtest.h>
#include <string>

namespace norvo_platform::detail {
namespace {

TEST(LossyUtf8Test, ReplacesEachMaximalIllFormedSubsequence) {
    std::string const r = "\xEF\xBF\xBD";

    struct Case {
        std::string in;
        std::string out;
    };

    Case const cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // cut short at the end: one replacement
        {"\xE2\x82"
         "a",
         r + "a"},                            // cut short before ASCII
        {"\xC0\xAF", r + r},                  // overlong lead byte, then a stray continuation
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(lossy_utf8(c.in), c.out);
    }
}

}  // namespace
}  // namespace norvo_platform::detail

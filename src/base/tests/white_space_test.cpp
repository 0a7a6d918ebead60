/*
 * Checks that white space of one or more bytes is trimmed and found as whole UTF-8 characters.
 */
#include "base/white_space.hpp"

#include <gtest/gtest.h>
#include <string>

namespace norvo_base {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_space("\xe3\x80\x80 a b\t\n\xc2\xa0"), "a b");
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space("x\xc3\xa9"), "x\xc3\xa9");
    EXPECT_EQ(trim_space("\xff \xe2\x80"), "\xff \xe2\x80");  // malformed bytes are not space
}

TEST(FindSpace, FindsTheFirstSpaceCharacterAndItsLength) {
    EXPECT_EQ(find_space("ab\xe2\x80\x83"
                         "cd"),
              (std::pair<std::size_t, std::size_t>{2, 3}));
    // With no space, the offset is the size of the text and the length is 0.
    EXPECT_EQ(find_space("abc"), (std::pair<std::size_t, std::size_t>{3, 0}));
}

}  // namespace
}  // namespace norvo_base

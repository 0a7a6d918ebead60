#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <string>

namespace norvo_base {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesTheRest) {
    for (std::string_view good : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    for (std::string_view bad :
         {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad));
    }
}

}  // namespace
}  // namespace norvo_base

/*
 * Checks short_commit against ids at and around twelve characters, with bad characters at the
 * start, middle and end, and then that the result points into its argument.
 */
#include "buildinfo/short_commit.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace norvo_buildinfo {
namespace {

TEST(ShortCommit, IsTheFirstSevenCharactersOfATwelveDigitIdAsWritten) {
    struct Case {
        std::string_view id;
        std::optional<std::string_view> expected;
    };

    // The last row gives its length explicitly to keep the trailing NUL: it has twelve characters
    // and fails as a non-digit, not as too short.
    Case const cases[] = {
        {"0123456789ab", "0123456"},
        {"ABCDEF012345", "ABCDEF0"},
        {"aBcDeF987654", "aBcDeF9"},
        {"0123456789a", std::nullopt},    // 11
        {"0123456789abc", std::nullopt},  // 13
        {"", std::nullopt},
        {"0123456789ag", std::nullopt},
        {"0123456 89ab", std::nullopt},
        {"g123456789ab", std::nullopt},
        {"unknown", std::nullopt},
        {std::string_view("0123456789a\0", 12), std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.id));
        EXPECT_EQ(short_commit(c.id), c.expected);
    }
}

TEST(ShortCommit, ViewsItsArgument) {
    std::string id = "fedcba987654";
    auto s = short_commit(id);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data(), id.data());
}

}  // namespace
}  // namespace norvo_buildinfo

/*
 * Checks the base 36 text at its digit boundaries, the joining of process id and counter, and that
 * two names in a row count up.
 */
#include "ipc/local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace norvo_ipc::local {
namespace {

TEST(Base36, WritesLowerCaseDigitsWithoutLeadingZeros) {
    struct Case {
        std::uint32_t value;
        char const* text;
    };

    // 35 to 36 is where a second digit appears. 1234 is 34 * 36 + 10, which gives "y" and "a".
    Case const cases[] = {
        {0, "0"},   {9, "9"},     {10, "a"},    {35, "z"},
        {36, "10"}, {1234, "ya"}, {1295, "zz"}, {4294967295u, "1z141z3"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(base36(c.value), c.text);
    }
}

TEST(TempName, JoinsProcessIdAndCounterWithoutSeparator) {
    EXPECT_EQ(detail::temp_name_for(1234, 0), ".tya0");
    EXPECT_EQ(detail::temp_name_for(1234, 1), ".tya1");
    EXPECT_EQ(detail::temp_name_for(35, 0), ".tz0");
    EXPECT_EQ(detail::temp_name_for(4294967295u, 4294967295u), ".t1z141z31z141z3");
    // The largest 32-bit value takes 7 digits, so no name is longer than 2 + 7 + 7 = 16 bytes.
    EXPECT_EQ(detail::temp_name_for(4294967295u, 4294967295u).size(), 16u);
}

TEST(TempName, SuccessiveNamesOfAProcessCountUp) {
    std::string prefix = ".t" + base36(static_cast<std::uint32_t>(::getpid()));
    auto first = temp_name();
    auto second = temp_name();
    ASSERT_TRUE(first.starts_with(prefix));
    ASSERT_TRUE(second.starts_with(prefix));
    // Other tests may already have drawn names, so the start is not assumed to be 0: the counter
    // is parsed back from the first name.
    auto counter = std::stoul(first.substr(prefix.size()), nullptr, 36);
    EXPECT_EQ(second, detail::temp_name_for(static_cast<std::uint32_t>(::getpid()),
                                            static_cast<std::uint32_t>(counter + 1)));
}

}  // namespace
}  // namespace norvo_ipc::local

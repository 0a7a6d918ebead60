#include "machine/entry/confirm.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace norvo_machine::entry {
namespace {

struct Answer {
    std::string name;
    std::string input;
    bool yes;
};

class ConfirmAnswer : public ::testing::TestWithParam<Answer> {};

TEST_P(ConfirmAnswer, ReadsOneLine) {
    std::istringstream in(GetParam().input);
    std::ostringstream out;
    std::ostringstream err;
    Console console{.in = in, .out = out, .err = err, .in_terminal = true, .err_terminal = true};
    auto answer = confirm(console, "Export the keys?", "norvo key export --yes");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, GetParam().yes);
    EXPECT_EQ(err.str(), "Export the keys? [y/N] ");
    EXPECT_TRUE(out.str().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConfirmAnswer,
    ::testing::Values(Answer{"upper_y", "Y\n", true}, Answer{"blanks_around_yes", " yes \n", true},
                      Answer{"upper_yes", "YES\n", true}, Answer{"y_without_line_end", "y", true},
                      Answer{"only_the_first_line", "n\ny\n", false},
                      Answer{"empty_line", "\n", false}, Answer{"end_of_input", "", false},
                      Answer{"longer_than_yes", "yess\n", false}, Answer{"no", "no\n", false}),
    [](auto const& info) { return info.param.name; });

TEST(Confirm, WithoutATerminalNamesTheOptionThatSkipsTheQuestion) {
    for (auto [in_tty, err_tty] : {std::pair{false, true}, {true, false}, {false, false}}) {
        std::istringstream in("y\n");
        std::ostringstream out;
        std::ostringstream err;
        Console console{
            .in = in, .out = out, .err = err, .in_terminal = in_tty, .err_terminal = err_tty};
        auto answer = confirm(console, "Remove NORVO?", "norvo uninstall --yes");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), "no terminal to confirm: run norvo uninstall --yes");
        EXPECT_TRUE(err.str().empty()) << "nothing is asked";
    }
}

}  // namespace
}  // namespace norvo_machine::entry

/*
 * Pins down line breaking and command splitting by comparing whole result vectors, so indentation,
 * empty words and the number of lines all count. The wrapping cases run as one parameterized test
 * each, the splitting cases in a single loop.
 */
#include "help/wrap.hpp"

#include <gtest/gtest.h>

namespace norvo_help {
namespace {

// `lines` holds the expected output with its leading spaces, since wrap returns the indentation as
// part of each line.
struct WrapCase {
    std::string name;
    std::string text;
    std::size_t width;
    std::size_t first;
    std::size_t rest;
    std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, BreaksAtSpacesWithinTheWidth) {
    auto const& c = GetParam();
    EXPECT_EQ(wrap(c.text, c.width, c.first, c.rest), c.lines);
}

// The last argument names each test after its case, so names must be unique and hold only letters
// and digits. In HangingIndent, two spaces and "aaa bbb" fill 9 of 10 columns; "ccc" would need 13
// and moves down behind four spaces, where "ddd" would need 11 and moves again.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(
        WrapCase{"Empty", "", 20, 0, 0, {}},
        WrapCase{"FitsOnOneLine", "one two three", 13, 0, 0, {"one two three"}},
        WrapCase{"BreaksBeforeTheWordThatWouldPassTheWidth",
                 "one two three",
                 12,
                 0,
                 0,
                 {"one two", "three"}},
        WrapCase{"HangingIndent", "aaa bbb ccc ddd", 10, 2, 4, {"  aaa bbb", "    ccc", "    ddd"}},
        WrapCase{"ALongWordStandsAlone",
                 "a --wait-timeout-seconds b",
                 10,
                 0,
                 2,
                 {"a", "  --wait-timeout-seconds", "  b"}},
        WrapCase{"RunsOfSpacesCountOnce", "a   b", 10, 0, 0, {"a b"}},
        WrapCase{"ANewlineStartsALine", "a b\nc", 10, 1, 1, {" a b", " c"}},
        WrapCase{"AListItemHangsUnderItsFirstWord",
                 "Values:\n- tools: the functions here",
                 16,
                 0,
                 2,
                 {"Values:", "  - tools: the", "    functions", "    here"}},
        WrapCase{"CodePointsAreColumns",
                 "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9",
                 7,
                 0,
                 0,
                 {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"}}),
    [](auto const& info) { return info.param.name; });

// A quoted stretch joins the text it touches, and a pair of quotes with nothing inside still makes
// a word.
TEST(ShellWords, TakesQuotesAwayAndKeepsWhatTheyHold) {
    struct Case {
        std::string command;
        std::vector<std::string> words;
    };

    Case const cases[] = {
        {"norvo  pairs", {"norvo", "pairs"}},
        {R"(norvo control audit.tail '{"limit": 20}')",
         {"norvo", "control", "audit.tail", R"({"limit": 20})"}},
        {R"(a "b \"c\" d" e\ f '')", {"a", R"(b "c" d)", "e f", ""}},
        {"a=''x", {"a=x"}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(shell_words(c.command), c.words) << c.command;
    }
}

}  // namespace
}  // namespace norvo_help

/*
 * Holds a quick reader of count lines, skim_count_line, against the full JSON parse of
 * parse_count_line. The quick one may refuse a line, which leaves it to the strict parse, but when
 * it answers, its fields must be the same. A table of chosen lines states what both readers do
 * with each, and a run over changed lines checks their agreement; both go through
 * expect_same_or_refused.
 */
#include "usage/detail/codex_line.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "usage/tests/support/changed_line.hpp"

namespace norvo_usage::codex::detail {
namespace {

// The last_token_usage block must not leak into the total: a reader that took the wrong block
// would report 1 input token instead of 100. This constant must stay above `cases`, which copies
// it during start-up, because such variables are initialised in the order they are written.
std::string const count =
    R"({"timestamp":"2025-01-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":20,"cache_write_input_tokens":3,"output_tokens":40,"reasoning_output_tokens":5,"total_tokens":168},"last_token_usage":{"input_tokens":1}},"rate_limits":{"primary":{"used_percent":12.5}}}})"
    "\n";

// A timestamp that is present gets quotes, so an absent one, written as a bare dash, can't be
// mistaken for the text "-".
std::string describe(std::optional<CountLine> const& l) {
    if (!l) {
        return "unreadable";
    }
    auto const& u = l->usage;
    return (l->timestamp ? "\"" + std::string(*l->timestamp) + "\"" : std::string("-")) + " " +
           std::string(l->type) + " " + std::string(l->kind) +
           (l->total ? " total " : " no-total ") + std::to_string(u.input_tokens) + "/" +
           std::to_string(u.cached_input_tokens) + "/" +
           std::to_string(u.cache_write_input_tokens) + "/" + std::to_string(u.output_tokens) +
           "/" + std::to_string(u.reasoning_output_tokens);
}

// The skim answers for the line with the strict parse's fields, or not at all.
void expect_same_or_refused(std::string const& text) {
    // A refusal ends the check without a failure, so a caller that needs an answer must test for
    // it separately, as the table test does.
    auto skimmed = skim_count_line(text);
    if (!skimmed) {
        return;
    }
    // Declared before `parsed`, so it lives until after the comparisons are done.
    std::optional<boost::json::value> held;
    auto parsed = parse_count_line(text, held);
    ASSERT_TRUE(parsed.has_value()) << "skimmed a line the strict parse refuses: " << text;
    EXPECT_EQ(describe(skimmed), describe(parsed)) << text;
    EXPECT_TRUE(*skimmed == *parsed) << text;
}

struct Case {
    std::string name;
    std::string text;
    bool skimmed;   // whether the skim answers (it then must agree with the strict parse)
    bool readable;  // what the strict parse says
};

// GoogleTest finds this through the namespace of Case, so the two must stay together; failures
// then show the row's name.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

// The escaped kind is the one row where the readers differ: the strict parse decodes the escape to
// an underscore, while the skim refuses the line. A row can't be skimmed yet unreadable, since
// expect_same_or_refused would fail it.
std::vector<Case> const cases = {
    {"token count", count, true, true},
    {"no info", R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", true, true},
    {"no total", R"({"type":"event_msg","payload":{"type":"token_count","info":{}}})", true, true},
    {"other event", R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})",
     true, true},
    // What the skim leaves to the strict parse.
    {"no payload type", R"({"type":"event_msg","payload":{"info":null}})", false, false},
    {"no line type", R"({"payload":{"type":"token_count"}})", false, false},
    {"null payload", R"({"type":"event_msg","payload":null})", false, false},
    {"no payload", R"({"type":"event_msg"})", false, false},
    {"payload of another type", R"({"type":"event_msg","payload":[]})", false, false},
    {"no output tokens",
     R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1}}}})",
     false, false},
    {"type twice", R"({"type":"event_msg","type":"event_msg","payload":{"type":"x"}})", false,
     false},
    {"escaped kind", R"({"type":"event_msg","payload":{"type":"token\u005fcount"}})", false, true},
    {"float count",
     R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1.0,"output_tokens":1}}}})",
     false, false},
    {"trailing characters", R"({"type":"event_msg","payload":{"type":"x"}}])", false, false},
};

class CodexLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodexLineTest, SkimAgreesWithTheStrictParseOrLeavesTheLineToIt) {
    auto const& c = GetParam();
    std::optional<boost::json::value> held;
    EXPECT_EQ(parse_count_line(c.text, held).has_value(), c.readable);
    EXPECT_EQ(skim_count_line(c.text).has_value(), c.skimmed);
    expect_same_or_refused(c.text);
}

INSTANTIATE_TEST_SUITE_P(Lines, CodexLineTest, ::testing::ValuesIn(cases), [](auto const& info) {
    std::string name;
    for (char ch : info.param.name) {
        // GoogleTest allows letters, digits and underscores here and needs distinct names, so "no
        // info" becomes no_info, and two names that differ only in punctuation would clash. The
        // cast keeps a negative char from isalnum, where it is undefined.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

TEST(CodexLine, SkimGivesTheFieldsOfTheStrictParse) {
    EXPECT_EQ(describe(skim_count_line(count)),
              "\"2025-01-01T10:00:00Z\" event_msg token_count total 100/20/3/40/5");
}

// Lines changed at random in their bytes: wherever the skim answers, the strict parse agrees.
TEST(CodexLine, SkimNeverAnswersOtherwiseThanTheStrictParseForChangedLines) {
    std::vector<std::string> const seeds = {
        count,
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":0}}}})"};
    // The first callback says whether the skim answered, the second compares that answer with the
    // strict parse.
    test_support::check_changed_lines(
        seeds, 23, [](std::string const& text) { return skim_count_line(text).has_value(); },
        [](std::string const& text) { expect_same_or_refused(text); });
}

}  // namespace
}  // namespace norvo_usage::codex::detail

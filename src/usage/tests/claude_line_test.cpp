/*
 * Holds the quick skim of a transcript line to the strict parse of the same text. The skim may
 * refuse any line, but where it answers, the strict parse must accept the line and give equal
 * fields. Fixed cases also pin which lines the skim takes, one test pins the exact fields, and a
 * last one tries randomly changed lines.
 */
#include "usage/detail/claude_line.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "usage/tests/support/changed_line.hpp"

namespace norvo_usage::claude_code::detail {
namespace {

std::string const assistant =
    R"({"parentUuid":null,"type":"assistant","timestamp":"2025-01-01T10:00:00.000Z","sessionId":"s1","requestId":"req_1","cwd":"/home/u/p","version":"1.0.0","message":{"id":"msg_1","model":"claude-sonnet-4","content":[{"type":"text","text":"line\none \"two\" \u00e9"}],"usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":3,"cache_read_input_tokens":400,"service_tier":"standard"}}})"
    "\n";

// Puts all compared fields on one line, so that a failure shows which one differs. Strings are
// quoted so that a missing field, shown as a bare dash, differs from one holding a dash.
std::string describe(std::optional<Line> const& l) {
    if (!l) {
        return "unreadable";
    }
    auto t = [](std::optional<std::string_view> v) {
        return v ? "\"" + std::string(*v) + "\"" : std::string("-");
    };
    return t(l->type) + " " + t(l->timestamp) + " " + t(l->session) + " " + t(l->request) + " " +
           t(l->cwd) + " " + t(l->version) + (l->message ? " message " : " no-message ") +
           t(l->message_id) + " " + t(l->model) + (l->usage ? " usage " : " no-usage ") +
           std::to_string(l->tokens.input_uncached) + "/" + std::to_string(l->tokens.output) + "/" +
           std::to_string(l->tokens.cache_write) + "/" + std::to_string(l->tokens.cache_read);
}

// The skim answers for the line with the strict parse's fields, or not at all.
void expect_same_or_refused(std::string const& text) {
    auto skimmed = skim_line(text);
    // A refusal is no failure here, so a skim that refused everything would pass; the table's
    // `skimmed` flag guards against that.
    if (!skimmed) {
        return;
    }
    // Declared outside the call so that it outlives the comparisons: parsed fields are read as
    // string views and may point into it.
    std::optional<boost::json::value> held;
    auto parsed = parse_line(text, held);
    // Has to stop the check here, since both comparisons below dereference `parsed`.
    ASSERT_TRUE(parsed.has_value()) << "skimmed a line the strict parse refuses: " << text;
    EXPECT_EQ(describe(skimmed), describe(parsed)) << text;
    EXPECT_TRUE(*skimmed == *parsed) << text;
}

// `skimmed` without `readable` would contradict the rule under test. The reverse is normal: the
// skim leaves some valid lines alone.
struct Case {
    std::string name;
    std::string text;
    bool skimmed;   // whether the skim answers (it then must agree with the strict parse)
    bool readable;  // what the strict parse says
};

// GoogleTest prints a parameter through this, so a failure shows the case's name rather than its
// raw members.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

// The lines read only by the strict parse are those with an escape in a wanted field and the count
// of 20 digits: 10000000000000000000 fits in 64 unsigned bits but is longer than the 18 digits the
// skim takes. A repeated requestId is refused by both, even with equal values.
std::vector<Case> const cases = {
    {"assistant", assistant, true, true},
    {"user line", R"({"type":"user","message":{"role":"user","content":"hi"}})", true, true},
    {"no message", R"({"type":"summary","summary":"x"})", true, true},
    {"null message and usage", R"({"type":"assistant","message":{"usage":null,"model":null}})",
     true, true},
    {"counts left out", R"({"message":{"usage":{"input_tokens":0,"output_tokens":1}}})", true,
     true},
    // What the skim leaves to the strict parse.
    {"no input tokens", R"({"message":{"usage":{"output_tokens":1}}})", false, false},
    {"no output tokens", R"({"message":{"usage":{"input_tokens":1}}})", false, false},
    {"usage twice", R"({"message":{"usage":{"input_tokens":1,"output_tokens":1},"usage":null}})",
     false, false},
    {"input twice",
     R"({"message":{"usage":{"input_tokens":1,"input_tokens":2,"output_tokens":1}}})", false,
     false},
    {"requestId twice", R"({"requestId":"a","requestId":"a"})", false, false},
    {"escaped request id", R"({"requestId":"req\u005f1"})", false, true},
    {"escaped model", R"({"message":{"model":"claude\/x"}})", false, true},
    {"message of another type", R"({"message":"hello"})", false, false},
    {"usage of another type", R"({"message":{"usage":[]}})", false, false},
    {"float count", R"({"message":{"usage":{"input_tokens":1.5,"output_tokens":1}}})", false,
     false},
    {"count of 20 digits",
     R"({"message":{"usage":{"input_tokens":10000000000000000000,"output_tokens":1}}})", false,
     true},
    {"cut line", R"({"type":"assistant","message":{"usage":{"input_tokens":1)", false, false},
    {"invalid UTF-8 in content", "{\"message\":{\"content\":\"\xFF\"}}", false, false},
};

class ClaudeLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClaudeLineTest, SkimAgreesWithTheStrictParseOrLeavesTheLineToIt) {
    auto const& c = GetParam();
    std::optional<boost::json::value> held;
    EXPECT_EQ(parse_line(c.text, held).has_value(), c.readable);
    // Checked exactly, so a line that quietly moves from the skim to the strict parse fails here
    // although the fields would still agree.
    EXPECT_EQ(skim_line(c.text).has_value(), c.skimmed);
    expect_same_or_refused(c.text);
}

INSTANTIATE_TEST_SUITE_P(Lines, ClaudeLineTest, ::testing::ValuesIn(cases), [](auto const& info) {
    std::string name;
    for (char ch : info.param.name) {
        // GoogleTest allows only letters, digits and underscores in these names, and they must
        // differ after the change: "cut line" becomes cut_line. The cast is needed because isalnum
        // is undefined for negative values.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

TEST(ClaudeLine, SkimGivesTheFieldsOfTheStrictParse) {
    // Written out in full because comparing the two readers cannot notice a mistake they share.
    // The counts are input, output, cache write and cache read.
    EXPECT_EQ(describe(skim_line(assistant)),
              "\"assistant\" \"2025-01-01T10:00:00.000Z\" \"s1\" \"req_1\" \"/home/u/p\" "
              "\"1.0.0\" message \"msg_1\" \"claude-sonnet-4\" usage 10/20/3/400");
}

// Lines changed at random in their bytes: wherever the skim answers, the strict parse agrees.
TEST(ClaudeLine, SkimNeverAnswersOtherwiseThanTheStrictParseForChangedLines) {
    // The second seed is short and has a null requestId after the message, so changes often fall
    // on structure rather than on content.
    std::vector<std::string> const seeds = {
        assistant,
        R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":5,"output_tokens":0}},"requestId":null})"};
    // The first callback tells whether the skim answered a changed line, and the second compares
    // the readers on it.
    test_support::check_changed_lines(
        seeds, 11, [](std::string const& text) { return skim_line(text).has_value(); },
        [](std::string const& text) { expect_same_or_refused(text); });
}

}  // namespace
}  // namespace norvo_usage::claude_code::detail

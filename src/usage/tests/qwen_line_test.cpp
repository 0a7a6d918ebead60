/*
 * Checks the quick line reader, skim_line, against the full JSON parse, parse_line. The skim may
 * refuse a line, but when it answers, it has to give the fields the strict parse gives. A table of
 * hand-written lines fixes which of the two reads each line, one test compares two answers with
 * written-out text, and one feeds randomly changed lines to both. The comparison goes through
 * expect_same_or_refused, which relies on describe for readable failures.
 */
#include "usage/detail/qwen_line.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "usage/tests/support/changed_line.hpp"

namespace norvo_usage::qwen_code::detail {
namespace {

// The outer timestamp and event.timestamp differ by one second, so a reader that mixed up the two
// would be noticed. The trailing "extra" gives the skim nested values to pass over.
std::string const telemetry =
    R"({"type":"system","subtype":"ui_telemetry","sessionId":"s1","timestamp":"2025-01-01T10:00:00Z","cwd":"/w","version":"0.1","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","event.timestamp":"2025-01-01T10:00:01Z","response_id":"r1","model":"q","input_token_count":100,"output_token_count":5,"cached_content_token_count":30,"thoughts_token_count":7,"duration_ms":12.5}},"extra":[1,{"a":null}]})"
    "\n";
// In the raw string the escapes reach the parser as written, so \n there is a backslash and a
// letter. The real newline that ends the line comes from the separate literal.
std::string const assistant =
    R"({"type":"assistant","sessionId":"s1","message":{"text":"caf\u00e9 \"quoted\" \\ \/ \n","parts":[true,false,null,-1.5e-3,0]},"usageMetadata":{"a":1,"a":2}})"
    "\n";

// Puts the compared fields into one string, so that a failed comparison shows both lines at a
// glance.
std::string describe(std::optional<Line> const& l) {
    if (!l) {
        return "unreadable";
    }
    // Quotes tell a present text from a missing one: an empty text prints as "" and an absent one
    // as a bare dash.
    auto t = [](std::optional<std::string_view> v) {
        return v ? "\"" + std::string(*v) + "\"" : std::string("-");
    };
    // The four counts print as input/output/cached/thoughts, for example 100/5/30/7.
    return t(l->type) + " " + t(l->subtype) + " " + t(l->session) + " " + t(l->timestamp) + " " +
           t(l->cwd) + " " + t(l->version) + (l->has_call ? " call " : " no-call ") +
           t(l->call.name) + " " + t(l->call.timestamp) + " " + t(l->call.response_id) + " " +
           t(l->call.model) + " " + std::to_string(l->call.input) + "/" +
           std::to_string(l->call.output) + "/" + std::to_string(l->call.cached) + "/" +
           std::to_string(l->call.thoughts) + (l->usage_metadata ? " metadata" : "");
}

// The skim answers for the line with the strict parse's fields, or not at all.
void expect_same_or_refused(std::string const& text) {
    auto skimmed = skim_line(text);
    if (!skimmed) {
        return;
    }
    // Declared outside the call, so that what the strict parse puts here lives as long as the Line
    // compared below.
    std::optional<boost::json::value> held;
    auto parsed = parse_line(text, held);
    // Has to stop here, since parsed is dereferenced below. ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(parsed.has_value()) << "skimmed a line the strict parse refuses: " << text;
    EXPECT_EQ(describe(skimmed), describe(parsed)) << text;
    // Equality is checked beside the text, so that a difference the printed form does not show
    // still fails.
    EXPECT_TRUE(*skimmed == *parsed) << text;
}

struct Case {
    // Also becomes the test's name, so names must stay distinct once other characters are turned
    // into underscores.
    std::string name;
    std::string text;
    bool skimmed;   // whether the skim answers (it then must agree with the strict parse)
    bool readable;  // what the strict parse says
};

// A line with skimmed true needs readable true, or the comparison fails. Several rows sit at a
// limit: 1000000000000000000 fits 64 bits, yet its 19 digits leave it to the strict parse, while
// 18446744073709551616 is 2^64, one too many, and both refuse it. Likewise 100 nested arrays are
// read by the strict parse alone and 200 by neither.
std::vector<Case> const cases = {
    {"telemetry", telemetry, true, true},
    {"assistant with escapes in passed-over values", assistant, true, true},
    {"nulls for texts and objects",
     R"({"type":null,"subtype":null,"systemPayload":null,"usageMetadata":null})", true, true},
    {"null call", R"({"type":"system","systemPayload":{"uiEvent":null,"x":{}}})", true, true},
    {"empty objects", R"( { "systemPayload" : { "uiEvent" : { } } } )", true, true},
    {"white space everywhere", " \t{\r\n\"type\" :\t\"x\" , \"a\":[ 1 , 2 ] }\r\n", true, true},
    {"unlisted key twice", R"({"x":1,"x":2,"type":"assistant"})", true, true},
    {"non-ASCII text", "{\"type\":\"\xE4\xBD\xA0\xE5\xA5\xBD\",\"t\":\"\xF0\x9F\x98\x80\"}", true,
     true},
    {"escaped non-surrogate unit", R"({"t":"\u20AC\uFFFF","type":"a"})", true, true},
    {"large passed-over numbers", R"({"a":123456789012345678901234567890,"b":-0,"c":1E+10})", true,
     true},
    // What the skim leaves to the strict parse.
    {"listed key twice", R"({"type":"a","type":"b"})", false, false},
    {"listed call key twice", R"({"systemPayload":{"uiEvent":{"model":"a","model":"b"}}})", false,
     false},
    {"uiEvent twice", R"({"systemPayload":{"uiEvent":null,"uiEvent":null}})", false, false},
    {"escape in a kept text", R"({"type":"assist\u0061nt"})", false, true},
    {"escape in a kept key", R"({"typ\u0065":"assistant"})", false, true},
    {"escaped key matching nothing", R"({"\u0078":1})", false, true},
    {"paired surrogates", R"({"t":"\uD83D\uDE00"})", false, true},
    {"lone surrogate", R"({"t":"\uD83D"})", false, false},
    {"bad escape", R"({"t":"\q"})", false, false},
    {"control character", "{\"t\":\"a\tb\"}", false, false},
    {"invalid UTF-8", "{\"t\":\"\xC3\x28\"}", false, false},
    {"overlong UTF-8", "{\"t\":\"\xC0\xAF\"}", false, false},
    {"UTF-8 surrogate", "{\"t\":\"\xED\xA0\x80\"}", false, false},
    {"cut UTF-8", "{\"t\":\"\xE4\xBD\"}", false, false},
    {"byte outside strings", "{\"t\":1\xC2\xA0}", false, false},
    {"text of another type", R"({"type":5})", false, false},
    {"count of another type", R"({"systemPayload":{"uiEvent":{"input_token_count":"5"}}})", false,
     false},
    {"float count", R"({"systemPayload":{"uiEvent":{"input_token_count":5.0}}})", false, false},
    {"negative count", R"({"systemPayload":{"uiEvent":{"input_token_count":-5}}})", false, false},
    {"null count", R"({"systemPayload":{"uiEvent":{"output_token_count":null}}})", false, false},
    {"count of 19 digits",
     R"({"systemPayload":{"uiEvent":{"input_token_count":1000000000000000000}}})", false, true},
    {"count past 64 bits",
     R"({"systemPayload":{"uiEvent":{"input_token_count":18446744073709551616}}})", false, false},
    {"leading zero", R"({"a":01})", false, false},
    {"long exponent", R"({"a":1e1000})", false, true},
    {"payload of another type", R"({"systemPayload":[{"uiEvent":null}]})", false, false},
    {"metadata array", R"({"usageMetadata":[1]})", false, true},
    {"metadata number", R"({"usageMetadata":1})", false, true},
    {"array line", R"([{"type":"assistant"}])", false, false},
    {"trailing characters", R"({"type":"a"} x)", false, false},
    {"two values", R"({"type":"a"}{})", false, false},
    {"trailing comma", R"({"type":"a",})", false, false},
    {"unclosed", R"({"type":"a")", false, false},
    {"comment", R"({"type":"a"/*c*/})", false, false},
    {"bare word", R"({"a":nul})", false, false},
    {"deep nesting", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, true},
    {"too deep for the strict parse",
     "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", false, false},
    {"empty", "", false, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// object's raw bytes.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class QwenLineTest : public ::testing::TestWithParam<Case> {};

// Both verdicts are checked before the fields, so a line that moves from one reader to the other
// fails even when the fields still agree.
TEST_P(QwenLineTest, SkimAgreesWithTheStrictParseOrLeavesTheLineToIt) {
    auto const& c = GetParam();
    std::optional<boost::json::value> held;
    auto parsed = parse_line(c.text, held);
    EXPECT_EQ(parsed.has_value(), c.readable);
    auto skimmed = skim_line(c.text);
    EXPECT_EQ(skimmed.has_value(), c.skimmed);
    expect_same_or_refused(c.text);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "non-ASCII text"
// becomes "non_ASCII_text".
INSTANTIATE_TEST_SUITE_P(Lines, QwenLineTest, ::testing::ValuesIn(cases), [](auto const& info) {
    std::string name;
    for (char ch : info.param.name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may hold.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

// Agreement alone would also hold if both readers made the same mistake, so here the expected
// fields are written out.
TEST(QwenLine, SkimGivesTheFieldsOfTheStrictParse) {
    auto l = skim_line(telemetry);
    ASSERT_TRUE(l);
    EXPECT_EQ(describe(l),
              "\"system\" \"ui_telemetry\" \"s1\" \"2025-01-01T10:00:00Z\" \"/w\" \"0.1\" call "
              "\"qwen-code.api_response\" \"2025-01-01T10:00:01Z\" \"r1\" \"q\" 100/5/30/7");
    // Without a systemPayload there is no call: its texts are absent and its counts stay 0, while
    // usageMetadata is still noted.
    auto a = skim_line(assistant);
    ASSERT_TRUE(a);
    EXPECT_EQ(describe(a), "\"assistant\" - \"s1\" - - - no-call - - - - 0/0/0/0 metadata");
}

// Lines changed at random in their bytes: wherever the skim answers, the strict parse agrees.
TEST(QwenLine, SkimNeverAnswersOtherwiseThanTheStrictParseForChangedLines) {
    std::vector<std::string> const seeds = {
        telemetry, assistant,
        R"({"type":"system","systemPayload":{"uiEvent":{"event.name":"x","input_token_count":1}},"usageMetadata":null})"};
    // The fixed seed 37 gives the same lines on each run, so a failure can be repeated. The first
    // function only counts the lines the skim answers, the second does the comparing.
    test_support::check_changed_lines(
        seeds, 37, [](std::string const& text) { return skim_line(text).has_value(); },
        [](std::string const& text) { expect_same_or_refused(text); });
}

}  // namespace
}  // namespace norvo_usage::qwen_code::detail

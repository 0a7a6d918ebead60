/*
 * Feeds chat lines in order to ChatReader, which builds events from telemetry lines and expects
 * one after an assistant line. The order matters: an assistant line with usage metadata raises a
 * flag, the telemetry of a call lowers it, and another such assistant line met while it is up is
 * rejected. The tests compare the events and the numbers of the rejected lines, and the last one
 * does so for lines written in unusual ways.
 */
#include "usage/qwen_code.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::qwen_code {
namespace {

using testing::agent;

Reading read(std::vector<std::string> const& lines) {
    ChatReader r(agent("qwen-code"), testing::source("qwen-code", "chats"),
                 FileHash::of_path("/q"));
    std::uint64_t n = 0;
    for (auto const& l : lines) {
        // Numbers start at 1, as the rejected lines in the table do.
        r.line(++n, l + "\n");
    }
    return std::move(r).finish();
}

// `call` is put inside uiEvent after a comma already written, while `line_extra` goes on the line
// itself and must bring its own trailing comma.
std::string telemetry(std::string_view call, std::string_view line_extra = "") {
    return std::string(
               R"({"type":"system","subtype":"ui_telemetry","sessionId":"s","cwd":"/w","version":"0.1",)") +
           std::string(line_extra) +
           R"("systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response",)" +
           std::string(call) + "}}}";
}

std::string const tele = telemetry(
    R"("event.timestamp":"2025-01-01T00:00:00.9999Z","response_id":"r1","model":"q","input_token_count":100,"cached_content_token_count":30,"output_token_count":10,"thoughts_token_count":40)");
std::string const asst = R"({"type":"assistant","usageMetadata":{"x":1}})";

TEST(ChatReader, FollowsTelemetryAfterAssistantRecords) {
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::size_t events;
        std::vector<std::uint64_t> rejected_lines;
    };

    Case const cases[] = {
        {"pairs", {asst, tele, asst, tele}, 2, {}},
        {"two assistants", {asst, asst}, 0, {2}},
        {"telemetry then two", {tele, asst, asst}, 1, {3}},
        {"null metadata changes nothing",
         {asst, R"({"type":"assistant","usageMetadata":null})"},
         0,
         {}},
        {"other event keeps the flag",
         {asst,
          R"({"type":"system","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"other"}},"note":"qwen-code.api_response"})",
          asst},
         0,
         {3}},
        {"user quoting the name", {R"({"type":"user","text":"qwen-code.api_response"})"}, 0, {}},
        {"no response id clears",
         {asst, telemetry(R"("event.timestamp":"2025-01-01T00:00:00Z")"), asst},
         0,
         {2}},
        {"number type", {R"({"type":5,"usageMetadata":{}})"}, 0, {1}},
        {"before epoch",
         {telemetry(R"("response_id":"r","event.timestamp":"1969-12-31T23:59:59Z")")},
         0,
         {1}},
        {"no time", {telemetry(R"("response_id":"r")")}, 0, {1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.lines);
        EXPECT_EQ(r.events.size(), c.events);
        std::vector<std::uint64_t> lines;
        for (auto const& d : r.diagnostics) {
            lines.push_back(*d.line);
        }
        EXPECT_EQ(lines, c.rejected_lines);
    }
}

TEST(ChatReader, BuildsTheEventFromTheCall) {
    auto r = read({tele});
    ASSERT_EQ(r.events.size(), 1u);
    auto const& e = r.events[0];
    // The fraction is cut to milliseconds, not rounded: .9999 gives 999.
    EXPECT_EQ(e.at, 1735689600999);
    // Cached tokens come out of the input, 100 - 30 = 70, and the 40 thought tokens are not added
    // to the output.
    EXPECT_EQ(e.tokens,
              (Tokens{.input_uncached = 70, .cache_read = 30, .output = 10, .reasoning = 40}));
    EXPECT_EQ(e.model, "q");
    EXPECT_EQ(e.agent_version, "0.1");
    EXPECT_EQ(e.key, EventKey::make(agent("qwen-code"), KeyBasis{KeyBasis::Request{"r1"}}));
    auto line_time =
        read({telemetry(R"("response_id":"r")", R"("timestamp":"2025-01-01T01:00:00+01:00",)")});
    // The call has no time of its own, so the line's is used, and 01:00 at +01:00 is midnight UTC.
    // A call without counts still gives an event, with zero tokens.
    ASSERT_EQ(line_time.events.size(), 1u);
    EXPECT_EQ(line_time.events[0].at, 1735689600000);
    EXPECT_EQ(line_time.events[0].tokens, Tokens{});
}

// Lines the quick pass leaves to the strict parse give the same events and rejections.
TEST(ChatReader, ReadsEscapedAndOddLinesThroughTheStrictParse) {
    auto escaped = read({telemetry(
        R"("event.timestamp":"2025-01-01T00:00:00.9999Z","response_id":"r\u0031","model":"q","input_token_count":100,"cached_content_token_count":30,"output_token_count":10,"thoughts_token_count":40)")});
    ASSERT_EQ(escaped.events.size(), 1u);
    // The escape spells the digit 1, so the whole event, key included, must equal the one from
    // `tele`.
    EXPECT_EQ(escaped.events[0], read({tele}).events[0]);
    // Arrays nested 80 deep in an unrelated member must not cost the line its event.
    auto deep = read(
        {asst,
         R"({"type":"system","subtype":"ui_telemetry","x":)" + std::string(80, '[') +
             std::string(80, ']') +
             R"(,"systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","response_id":"r","event.timestamp":"2025-01-01T00:00:00Z"}}})"});
    EXPECT_EQ(deep.events.size(), 1u);
    EXPECT_TRUE(deep.diagnostics.empty());
    // A repeated key is refused even when both values are the same.
    auto twice = read({R"({"type":"assistant","type":"assistant","usageMetadata":{}})"});
    ASSERT_EQ(twice.diagnostics.size(), 1u);
    EXPECT_EQ(twice.diagnostics[0].line, 1u);
}

}  // namespace
}  // namespace norvo_usage::qwen_code

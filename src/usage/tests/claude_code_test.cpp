/*
 * Feeds whole transcript lines to the reader and checks the events and diagnostics it hands back.
 * The table test counts the outcome of single lines, and the other two look at the fields and the
 * key of the event made. Lines come mostly from `assistant`, which varies the usage, the request
 * id and the time around a fixed message.
 */
#include "usage/claude_code.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::claude_code {
namespace {

using testing::agent;

// Numbers the lines from 1 and ends each with a newline, so cases are written without one.
// finish() takes the reader as an rvalue, hence the move.
Reading read(std::vector<std::string> const& lines) {
    TranscriptReader r(agent("claude-code"), testing::source("claude-code", "transcripts"),
                       FileHash::of_path("/t.jsonl"));
    std::uint64_t n = 0;
    for (auto const& l : lines) {
        r.line(++n, l + "\n");
    }
    return std::move(r).finish();
}

// `extra` goes into the object as it is, so it must be empty or end with a comma; empty leaves the
// line without a request id.
std::string assistant(std::string_view usage, std::string_view extra = R"("requestId":"r1",)",
                      std::string_view ts = "2024-05-01T12:00:00.1239+02:00") {
    return std::string(R"({"type":"assistant",)") + std::string(extra) + R"("timestamp":")" +
           std::string(ts) + R"(","sessionId":"s1","cwd":"/w","version":"1.2",)" +
           R"("message":{"id":"m1","model":"opus","content":[{"x":1}],"usage":)" +
           std::string(usage) + "}}";
}

constexpr char good_usage[] =
    R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,"cache_read_input_tokens":7})";

TEST(TranscriptReader, IgnoresRejectsOrCountsEachLine) {
    struct Case {
        char const* name;
        std::string line;
        std::size_t events;
        std::size_t diagnostics;
    };

    // The first two cases differ only in the quoted word: text without "usage" in quotes is passed
    // over even if it is not JSON, while a broken line that has it is reported.
    Case const cases[] = {
        {"no quoted usage", "not json", 0, 0},
        {"not json but mentions usage", R"(oops "usage")", 0, 1},
        {"user line", R"({"type":"user","message":{"usage":{"input_tokens":1,"output_tokens":1}}})",
         0, 0},
        {"negative count", assistant(R"({"input_tokens":-1,"output_tokens":5})"), 0, 1},
        {"missing output", assistant(R"({"input_tokens":1})"), 0, 1},
        {"count as string", assistant(R"({"input_tokens":"1","output_tokens":5})"), 0, 1},
        {"repeated listed key",
         assistant(R"({"input_tokens":1,"input_tokens":2,"output_tokens":5})"), 0, 1},
        {"synthetic", R"({"type":"assistant","message":{"model":"<synthetic>","usage":null}})", 0,
         0},
        {"no message", R"({"type":"assistant","usage":1})", 0, 1},
        {"no usage", R"({"type":"assistant","message":{"id":"m","x":"usage"}})", 0, 1},
        {"before the epoch", assistant(good_usage, R"("requestId":"r",)", "1969-12-31T23:59:59Z"),
         0, 1},
        {"no offset", assistant(good_usage, R"("requestId":"r",)", "2024-05-01T12:00:00"), 0, 1},
        {"message key", assistant(good_usage, ""), 1, 0},
        {"good", assistant(good_usage), 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read({c.line});
        EXPECT_EQ(r.events.size(), c.events);
        // Stops the test on a mismatch, as the index below needs the element to exist.
        ASSERT_EQ(r.diagnostics.size(), c.diagnostics);
        if (c.diagnostics == 1) {
            EXPECT_EQ(r.diagnostics[0].line, 1u);
        }
    }
}

TEST(TranscriptReader, FillsTheEventFromTheLine) {
    auto r = read({"{}", assistant(good_usage)});
    ASSERT_EQ(r.events.size(), 1u);
    auto const& e = r.events[0];
    // The line has a session and a message id too, but the request id alone makes the key.
    EXPECT_EQ(e.key, EventKey::make(agent("claude-code"), KeyBasis{KeyBasis::Request{"r1"}}));
    // 12:00:00.1239 at +02:00 is 10:00:00.123 UTC: the fourth decimal is cut, not rounded up to
    // 124.
    EXPECT_EQ(e.at, 1714557600123);
    EXPECT_EQ(e.tokens,
              (Tokens{.input_uncached = 10, .cache_read = 7, .cache_write = 3, .output = 5}));
    EXPECT_EQ(e.session->text(), "s1");
    EXPECT_EQ(e.project, "/w");
    EXPECT_EQ(e.model, "opus");
    EXPECT_EQ(e.agent_version, "1.2");
    EXPECT_EQ(e.provider, "anthropic");
    EXPECT_EQ(e.provenance.reader.text(), "claude-code.transcript");
}

TEST(TranscriptReader, KeysByMessageWithoutARequestAndKeepsLongSessionsOutOfTheEvent) {
    // Too long for the event's session field, which stays empty, yet the key is still made from
    // the full text.
    std::string session(300, 's');
    auto line = R"({"type":"assistant","timestamp":"2024-05-01T00:00:00Z","sessionId":")" +
                session +
                R"(","message":{"id":"m1","usage":{"input_tokens":1,"output_tokens":1}}})";
    auto r = read({line});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_FALSE(r.events[0].session);
    EXPECT_EQ(r.events[0].key,
              EventKey::make(agent("claude-code"), KeyBasis{KeyBasis::Message{session, "m1"}}));
    // With neither request nor session, the message id is not enough for a key, so the line is
    // reported.
    auto no_session =
        R"({"type":"assistant","timestamp":"2024-05-01T00:00:00Z","message":{"id":"m1","usage":{"input_tokens":1,"output_tokens":1}}})";
    EXPECT_EQ(read({no_session}).diagnostics.size(), 1u);
}

}  // namespace
}  // namespace norvo_usage::claude_code

/*
 * Checks how a message row, made of JSON text and a few columns, becomes an event. run() fixes the
 * ids and the parent and varies the text and the version. The cases tell three outcomes apart: an
 * event, a diagnostic for a text that can't be read properly, and silence for one with nothing to
 * count.
 */
#include "usage/opencode.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::opencode {
namespace {

using testing::agent;

Reading run(std::string const& data, std::optional<std::string_view> version = "0.9") {
    DbReader r(agent("opencode"), testing::source("opencode", "db"), FileHash::of_path("/o.db"));
    r.row(Row{.id = "m1", .session_id = "s1", .data = data, .version = version, .parent_id = "p1"});
    return std::move(r).finish();
}

TEST(OpenCodeReader, IgnoresRejectsOrCountsEachMessage) {
    struct Case {
        char const* name;
        char const* data;
        std::size_t events;
        std::size_t diagnostics;
        // Compared just where one event is expected, so other rows can leave it at 0.
        std::int64_t at = 0;
    };

    // A text without "tokens" in quotes is passed over before it is parsed, so a lone brace is
    // silent while the second row is reported. Null tokens are silent too, but a null count inside
    // them is an error. The completion time is preferred, and a null one falls back to the
    // creation time.
    Case const cases[] = {
        {"no quoted tokens", "{", 0, 0},
        {"not json", R"({"tokens")", 0, 1},
        {"user", R"({"role":"user","time":{"created":1},"tokens":{"input":5}})", 0, 0},
        {"null tokens", R"({"role":"assistant","time":{"created":1},"tokens":null})", 0, 0},
        {"all zero", R"({"role":"assistant","time":{"created":1},"tokens":{"input":0}})", 0, 0},
        {"created only", R"({"role":"assistant","time":{"created":1000},"tokens":{"input":1}})", 1,
         0, 1000},
        {"completed wins",
         R"({"role":"assistant","time":{"created":1000,"completed":2000},"tokens":{"input":1}})", 1,
         0, 2000},
        {"null completed",
         R"({"role":"assistant","time":{"created":5,"completed":null},"tokens":{"input":1}})", 1, 0,
         5},
        {"empty time", R"({"role":"assistant","time":{},"tokens":{"input":1}})", 0, 0},
        {"negative", R"({"role":"assistant","time":{"created":-1},"tokens":{"input":1}})", 0, 0},
        {"zero time", R"({"role":"assistant","time":{"created":0},"tokens":{"input":1}})", 1, 0, 0},
        {"fractional time", R"({"role":"assistant","time":{"created":1.5},"tokens":{"input":1}})",
         0, 1},
        {"negative count", R"({"role":"assistant","tokens":{"input":-3}})", 0, 1},
        {"string count", R"({"role":"assistant","tokens":{"input":"3"}})", 0, 1},
        {"null count", R"({"role":"assistant","tokens":{"input":null}})", 0, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.data);
        // Ends the test on a wrong count, because events[0] is read below.
        ASSERT_EQ(r.events.size(), c.events);
        EXPECT_EQ(r.diagnostics.size(), c.diagnostics);
        if (c.events == 1) {
            EXPECT_EQ(r.events[0].at, c.at);
        }
        if (c.diagnostics == 1) {
            // A database row has no line number to report.
            EXPECT_FALSE(r.diagnostics[0].line);
        }
    }
}

TEST(OpenCodeReader, AddsReasoningToOutputAndTakesTheSessionRow) {
    auto r = run(
        R"({"role":"assistant","modelID":"m","providerID":"p","path":{"cwd":"/w"},"time":{"created":1},"tokens":{"output":18446744073709551615,"reasoning":1,"cache":{"read":7}}})");
    ASSERT_EQ(r.events.size(), 1u);
    auto const& e = r.events[0];
    // The output is already the largest 64-bit value, so a sum with the 1 reasoning token that
    // wrapped round would give 0. It must stay at the top, and the reasoning count is also kept by
    // itself.
    EXPECT_EQ(e.tokens.output, 18446744073709551615u);
    EXPECT_EQ(e.tokens.reasoning, 1u);
    EXPECT_EQ(e.tokens.cache_read, 7u);
    EXPECT_EQ(e.agent_version, "0.9");
    EXPECT_EQ(e.parent_session->text(), "p1");
    EXPECT_EQ(e.project, "/w");
    // Both ids come from the row's columns, as the text holds none.
    EXPECT_EQ(e.key, EventKey::make(agent("opencode"), KeyBasis{KeyBasis::Message{"s1", "m1"}}));
    auto no_cwd =
        run(R"({"role":"assistant","path":{"cwd":null},"time":{"created":1},"tokens":{"input":1}})",
            std::nullopt);
    // A null directory and a missing version stay unset and do not become empty text.
    EXPECT_FALSE(no_cwd.events[0].project);
    EXPECT_FALSE(no_cwd.events[0].agent_version);
}

}  // namespace
}  // namespace norvo_usage::opencode

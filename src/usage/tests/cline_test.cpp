/*
 * Checks how the text of one task becomes token events, with the text taken as a single unit.
 * file() wraps messages in a head that a test can swap, run() reads the result under fixed agent,
 * source and path values, and the tests look at the events and diagnostics that come back. A
 * diagnostic means the text was rejected, while a text with nothing to count gives neither.
 */
#include "usage/cline.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::cline {
namespace {

using testing::agent;

Reading run(std::string const& text) {
    return read(agent("cline"), testing::source("cline", "tasks"), FileHash::of_path("/c"), text);
}

// The head must end with a comma, since "messages" is appended straight after it.
std::string file(std::string_view messages,
                 std::string_view head = R"("version":1,"sessionId":"s",)") {
    return "{" + std::string(head) + R"("messages":[)" + std::string(messages) + "]}";
}

constexpr char good[] =
    R"({"id":"m1","ts":1000,"role":"assistant","modelInfo":{"id":"gpt","provider":"p"},"metrics":{"inputTokens":100,"outputTokens":5,"cacheReadTokens":30,"cacheWriteTokens":20},"text":"hi"})";

TEST(ClineRead, ReadsOrRejectsWholeFiles) {
    struct Case {
        char const* name;
        std::string text;
        std::size_t events;
        std::size_t diagnostics;
    };

    // One bad count rejects the whole text: the -5 in the second message also costs the good first
    // one its event. A missing session, a user role, empty metrics or a negative time give no
    // event and no diagnostic, and a time of 0 is still valid.
    Case const cases[] = {
        {"good", file(good), 1, 0},
        {"version 2", file(good, R"("version":2,"sessionId":"s",)"), 0, 1},
        {"no version", file(good, R"("sessionId":"s",)"), 0, 1},
        {"bad count anywhere", file(std::string(good) + R"(,{"metrics":{"inputTokens":-5}})"), 0,
         1},
        {"fractional ts", file(R"({"ts":1.5})"), 0, 1},
        {"empty messages", file(""), 0, 0},
        {"version only", R"({"version":1})", 0, 0},
        {"no session", file(good, R"("version":1,)"), 0, 0},
        {"empty metrics", file(R"({"id":"m","ts":1,"role":"assistant","metrics":{}})"), 0, 0},
        {"user role", file(R"({"id":"m","ts":1,"role":"user","metrics":{"inputTokens":1}})"), 0, 0},
        {"negative ts",
         file(R"({"id":"m","ts":-1,"role":"assistant","metrics":{"inputTokens":1}})"), 0, 0},
        {"ts zero", file(R"({"id":"m","ts":0,"role":"assistant","metrics":{"inputTokens":1}})"), 1,
         0},
        {"not json", "{", 0, 1},
        {"repeated key", R"({"version":1,"version":1})", 0, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.text);
        EXPECT_EQ(r.events.size(), c.events);
        EXPECT_EQ(r.diagnostics.size(), c.diagnostics);
    }
}

TEST(ClineRead, SubtractsTheCacheFromTheInput) {
    auto r = run(file(good));
    ASSERT_EQ(r.events.size(), 1u);
    auto const& e = r.events[0];
    EXPECT_EQ(e.tokens,
              (Tokens{.input_uncached = 50, .cache_read = 30, .cache_write = 20, .output = 5}));
    EXPECT_EQ(e.at, 1000);
    EXPECT_EQ(e.model, "gpt");
    EXPECT_EQ(e.provider, "p");
    EXPECT_EQ(e.key, EventKey::make(agent("cline"), KeyBasis{KeyBasis::Message{"s", "m1"}}));
    // Input includes both cache counts, so `good` gives 100 - 30 - 20 = 50. With 10 input and 30
    // cached tokens the difference stops at 0, and the event is not marked degraded.
    auto over = run(file(
        R"({"id":"m","ts":1,"role":"assistant","metrics":{"inputTokens":10,"cacheReadTokens":30}})"));
    EXPECT_EQ(over.events[0].tokens.input_uncached, 0u);
    EXPECT_FALSE(over.events[0].provenance.degraded);
}

}  // namespace
}  // namespace norvo_usage::cline

/*
 * Checks how rollup turns single usage events into slices of buckets with summed tokens, costs and
 * counts. Each test builds its events with the helper event, changes the few fields it is about,
 * and reads the slices back by position, so the order of slices and buckets is under test as well.
 * Requests and session totals are counted by different rules, which the first two tests set apart.
 */
#include "usage/rollup.hpp"

#include <gtest/gtest.h>

#include "usage/tests/support/make.hpp"

namespace norvo_usage::rollup {
namespace {

using testing::agent;
using testing::jan1;

// Unless a test changes it, each event belongs to session "s1", so session totals built here
// compete with one another. The key is made from the agent and the request text, and repeating
// both makes a duplicate.
UsageEvent event(std::string_view key, std::int64_t at, std::uint64_t input = 1,
                 Granularity g = Granularity::request, std::string_view agent_text = "codex") {
    return UsageEvent{
        .key = EventKey::make(agent(agent_text), KeyBasis{KeyBasis::Request{key}}),
        .agent = agent(agent_text),
        .granularity = g,
        .at = at,
        .session = SessionRef::if_valid("s1"),
        .tokens = Tokens{.input_uncached = input},
        .provenance = Provenance{.source = testing::source(agent_text, "sessions"),
                                 .reader = reader_id("test.reader")},
    };
}

// Request "r" counts with its first 5 tokens, not the later 9. Of the three totals only the last,
// 300 at 11:20, counts, so the slice for 10 o'clock holds 5 and the next one 300 with no requests.
TEST(Rollup, CountsARequestKeyOnceAndTheLatestSessionTotal) {
    std::vector<UsageEvent> events = {event("r", jan1(10, 1), 5), event("r", jan1(10, 2), 9),
                                      event("t1", jan1(10, 5), 100, Granularity::session_total),
                                      event("t2", jan1(10, 40), 200, Granularity::session_total),
                                      event("t3", jan1(11, 20), 300, Granularity::session_total)};
    auto slices = rollup(events);
    ASSERT_EQ(slices.size(), 2u);
    ASSERT_EQ(slices[0].buckets.size(), 1u);
    EXPECT_EQ(slices[0].buckets[0].tokens.input_uncached, 5u);
    EXPECT_EQ(slices[0].buckets[0].requests, 1u);
    EXPECT_EQ(slices[0].buckets[0].sessions, 1u);
    ASSERT_EQ(slices[1].buckets.size(), 1u);
    EXPECT_EQ(slices[1].buckets[0].tokens.input_uncached, 300u);
    EXPECT_EQ(slices[1].buckets[0].requests, 0u);
}

// With equal times the place in the input decides, giving 2.
TEST(Rollup, OfEqualTimesTheLaterTotalCountsAndTotalsWithoutSessionAllCount) {
    auto a = event("a", jan1(10, 0), 1, Granularity::session_total);
    auto b = event("b", jan1(10, 0), 2, Granularity::session_total);
    EXPECT_EQ(rollup(std::vector{a, b})[0].buckets[0].tokens.input_uncached, 2u);
    // Without a session neither total replaces the other, so they add up to 3.
    a.session.reset();
    b.session.reset();
    EXPECT_EQ(rollup(std::vector{a, b})[0].buckets[0].tokens.input_uncached, 3u);
}

TEST(Rollup, SplitsBucketsSumsCostsAndKeepsTheWeakestQuality) {
    auto plain = event("a", jan1(10, 0));
    auto modelled = event("b", jan1(10, 1));
    modelled.model = "m";
    // The event with a model goes in first, yet the bucket without one comes out first.
    auto slices = rollup(std::vector{modelled, plain});
    ASSERT_EQ(slices[0].buckets.size(), 2u);
    EXPECT_FALSE(slices[0].buckets[0].model);

    // Costs add up only when both events report one in the same unit: 5 and 7 give 12, while a
    // different unit or a missing cost leaves the bucket with none.
    auto c5 = event("c5", jan1(10, 0));
    c5.cost = ReportedCost{5, CostUnit::MicroUsd};
    auto c7 = event("c7", jan1(10, 0));
    c7.cost = ReportedCost{7, CostUnit::MicroUsd};
    c7.token_quality = TokenQuality::Derived;
    c7.provenance.reader_version = 2;
    auto b = rollup(std::vector{c5, c7})[0].buckets[0];
    EXPECT_EQ(b.cost_reported, (ReportedCost{12, CostUnit::MicroUsd}));
    EXPECT_EQ(b.token_quality, TokenQuality::Derived);
    EXPECT_EQ(b.reader_version, 1u);
    c7.cost->unit = CostUnit::Credits;
    EXPECT_FALSE(rollup(std::vector{c5, c7})[0].buckets[0].cost_reported);
    c7.cost.reset();
    EXPECT_FALSE(rollup(std::vector{c5, c7})[0].buckets[0].cost_reported);
    auto absent = event("x", jan1(10, 0));
    absent.token_quality = TokenQuality::Absent;
    auto unknown = event("y", jan1(10, 0));
    unknown.token_quality = TokenQuality::Unknown;
    // Unknown outweighs Absent, so it is the weaker of the two here.
    EXPECT_EQ(rollup(std::vector{absent, unknown})[0].buckets[0].token_quality,
              TokenQuality::Unknown);
}

TEST(Rollup, SaturatesAndOrdersAgentsBytewise) {
    // Adding 5 to the largest 64-bit value would wrap to 4; the sum has to stay at the largest
    // value.
    auto big = event("a", jan1(10, 0), ~std::uint64_t{0});
    auto small = event("b", jan1(10, 0), 5);
    EXPECT_EQ(rollup(std::vector{big, small})[0].buckets[0].tokens.input_uncached,
              ~std::uint64_t{0});
    // The agents share the request key "a" but keep separate slices. "claude-code" sorts before
    // "codex" because 'l' comes before 'o'.
    auto slices =
        rollup(std::vector{event("a", jan1(10, 0), 1, Granularity::request, "codex"),
                           event("a", jan1(10, 0), 1, Granularity::request, "claude-code")});
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].agent.text(), "claude-code");
    EXPECT_TRUE(rollup(std::vector<UsageEvent>{}).empty());
}

}  // namespace
}  // namespace norvo_usage::rollup

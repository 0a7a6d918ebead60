/*
 * Checks the usage records from the bottom up: first the validated agent ids and hours, then the
 * slices and buckets built on them. The JSON tests cover exact round trips, defaults for missing
 * keys, fallback words, skipped keys and refusals. The checks in AgentId and UtcHour are tested
 * directly and again through the slice reader, where their messages must still appear.
 */
#include "wire/usage_slice.hpp"

#include <gtest/gtest.h>

#include "wire/debug.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::AgentId;
using norvo_wire::CostUnit;
using norvo_wire::TokenQuality;
using norvo_wire::UsageBucket;
using norvo_wire::UsageError;
using norvo_wire::UsageSlice;
using norvo_wire::UtcHour;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

TEST(AgentIds, AreCheckedInOrder) {
    // One row of the table: a candidate id and, when it is to be refused, the full message.
    struct Case {
        std::string text;
        std::optional<std::string> message;  // none: accepted
    };

    // The accepted rows mark the edges of the rule: a leading digit, a trailing or doubled hyphen
    // and exactly 64 bytes all pass. In the last refused row the two escaped bytes are one UTF-8
    // letter, which is outside a-z.
    Case const cases[] = {
        {"claude-code", std::nullopt},
        {"qwen-code", std::nullopt},
        {"9lives", std::nullopt},
        {"trailing-", std::nullopt},
        {"a--b", std::nullopt},
        {std::string(64, 'a'), std::nullopt},
        {"", "an agent id may not be empty"},
        {std::string(65, 'a'), "an agent id is at most 64 bytes, this one is 65"},
        // The length is checked before the characters.
        {std::string(65, 'A'), "an agent id is at most 64 bytes, this one is 65"},
        {"-lead", "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
        {"Claude", "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
        {"a_b", "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
        {"a.b", "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
        {"a b", "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
        {"caf\xc3\xa9",
         "an agent id holds only a-z, 0-9 and '-', and starts with a letter or a digit"},
    };
    for (auto const& c : cases) {
        // Every row runs the same assertions, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        auto id = AgentId::make(c.text);
        if (!c.message) {
            // A failing ASSERT leaves the whole test, so the rows after it are not tried.
            ASSERT_TRUE(id) << id.error().message();
            EXPECT_EQ(id->text(), c.text);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message(), *c.message);
        }
    }
    // Compares the error value and not only its text; `secs` must have stayed 0 for the two to be
    // equal.
    EXPECT_EQ(AgentId::make(std::string(65, 'a')).error(),
              (UsageError{.kind = UsageError::Kind::AgentIdTooLong, .len = 65}));
}

TEST(UtcHours, AreWholeHoursFromTheEpoch) {
    EXPECT_TRUE(UtcHour::make(0));
    // 3600 is the second valid hour, and 3599 just below it leaves a remainder of 3599.
    EXPECT_EQ(UtcHour::make(3600)->secs(), 3600);
    EXPECT_EQ(UtcHour::make(3599).error().message(),
              "3599 is not the start of a UTC hour at or after 1970");
    // -3600 divides evenly by 3600, so only the sign can refuse it.
    EXPECT_EQ(UtcHour::make(-3600).error().message(),
              "-3600 is not the start of a UTC hour at or after 1970");
    EXPECT_LT(*UtcHour::make(0), *UtcHour::make(3600));
}

TEST(UsageSlices, GoldenTextsRoundTripExactly) {
    // Hour 0 is valid, and an empty bucket list is written as [] rather than left out.
    expect_round_trip<UsageSlice>(R"({"agent":"codex","hour":0,"buckets":[]})");
    // 1700002800 is 472223 times 3600. The first bucket holds only the keys that are always
    // written; the second has every key, with `reasoning` at the unsigned 64-bit maximum,
    // `reader_version` at the 32-bit one and a negative cost.
    expect_round_trip<UsageSlice>(
        R"({"agent":"claude-code","hour":1700002800,"buckets":[)"
        R"({"tokens":{"input_uncached":0,"cache_read":0,"cache_write":0,"output":0,"reasoning":0},)"
        R"("requests":0,"sessions":0,"token_quality":"unknown","reader_version":0},)"
        R"({"agent_version":"1.2.3","model":"m","project":"/p","tokens":{"input_uncached":1,)"
        R"("cache_read":2,"cache_write":3,"output":4,"reasoning":18446744073709551615},)"
        R"("requests":5,"sessions":6,"cost_reported":{"amount":-7,"unit":"nano_aiu"},)"
        R"("token_quality":"reported","reader_version":4294967295}]})");
}

TEST(UsageSlices, MissingKeysReadAsTheirDefaults) {
    auto slice = norvo_json::decode<UsageSlice>(R"({"agent":"codex","hour":7200})");
    ASSERT_TRUE(slice) << slice.error().message();
    EXPECT_TRUE(slice->buckets.empty());
    // The missing list reads as empty but is written, so this text does not come back unchanged.
    EXPECT_EQ(norvo_json::encode(*slice), R"({"agent":"codex","hour":7200,"buckets":[]})");

    // Null stands for a missing value in the four optional fields, and an empty tokens object
    // gives five zeros. The result equals a default bucket.
    auto bucket = norvo_json::decode<UsageBucket>(
        R"({"agent_version":null,"model":null,"project":null,"cost_reported":null,"tokens":{}})");
    ASSERT_TRUE(bucket) << bucket.error().message();
    EXPECT_TRUE(*bucket == UsageBucket{});
    EXPECT_EQ(norvo_json::encode(*bucket),
              R"({"tokens":{"input_uncached":0,"cache_read":0,"cache_write":0,"output":0,)"
              R"("reasoning":0},"requests":0,"sessions":0,"token_quality":"unknown",)"
              R"("reader_version":0})");
}

TEST(UsageSlices, UnrecognisedWordsReadAsTheCatchAll) {
    // Falling back loses the word that was read: "doubloons" is written again as "other", and
    // "guessed" as "unknown".
    auto bucket = norvo_json::decode<UsageBucket>(
        R"({"cost_reported":{"amount":1,"unit":"doubloons"},"token_quality":"guessed"})");
    ASSERT_TRUE(bucket) << bucket.error().message();
    EXPECT_EQ(bucket->cost_reported->unit, CostUnit::Other);
    EXPECT_EQ(bucket->token_quality, TokenQuality::Unknown);
    auto text = norvo_json::encode(*bucket);
    EXPECT_NE(text.find(R"("unit":"other")"), std::string::npos);
    EXPECT_NE(text.find(R"("token_quality":"unknown")"), std::string::npos);
}

TEST(UsageSlices, QualitiesRankFromUnknownToReported) {
    // The ranks do not follow the declaration order: Unknown is declared last but ranks lowest.
    EXPECT_EQ(norvo_wire::rank(TokenQuality::Unknown), 0);
    EXPECT_EQ(norvo_wire::rank(TokenQuality::Absent), 1);
    EXPECT_EQ(norvo_wire::rank(TokenQuality::Estimated), 2);
    EXPECT_EQ(norvo_wire::rank(TokenQuality::Derived), 3);
    EXPECT_EQ(norvo_wire::rank(TokenQuality::Reported), 4);
}

TEST(UsageSlices, BrokenSlicesAreRefused) {
    // Some expected messages are only part of the full text. The cost as a whole is optional, but
    // once present it needs its unit. 4294967296 is one past the 32-bit maximum. A number as
    // token_quality is refused, whereas an unrecognised word would read as Unknown.
    expect_refusals<UsageSlice>({
        {R"({"hour":0})", "missing field `agent`"},
        {R"({"agent":"codex"})", "missing field `hour`"},
        {R"({"agent":"","hour":0})", "an agent id may not be empty"},
        {R"({"agent":"Codex","hour":0})", "an agent id holds only"},
        {R"({"agent":"codex","hour":3599})",
         "3599 is not the start of a UTC hour at or after 1970"},
        {R"({"agent":"codex","hour":-3600})", "-3600 is not the start of a UTC hour"},
        {R"({"agent":"codex","hour":"0"})", "invalid type: string"},
        {R"({"agent":"codex","hour":0,"hour":3600})", "duplicate field `hour`"},
        {R"({"agent":"codex","hour":0,"buckets":[{"cost_reported":{"amount":1}}]})",
         "missing field `unit`"},
        {R"({"agent":"codex","hour":0,"buckets":[{"requests":-1}]})", "invalid value"},
        {R"({"agent":"codex","hour":0,"buckets":[{"reader_version":4294967296}]})",
         "invalid value"},
        {R"({"agent":"codex","hour":0,"buckets":[{"token_quality":1}]})", "invalid type"},
    });
}

TEST(UsageSlices, UnknownKeysAreSkippedEverywhere) {
    // The extra keys x, y, z and w sit in the slice, the bucket, the tokens and the cost, so each
    // of the four readers meets one.
    auto slice = norvo_json::decode<UsageSlice>(
        R"({"agent":"codex","hour":0,"x":1,"buckets":[{"y":2,"tokens":{"z":3,"output":4},)"
        R"("cost_reported":{"amount":1,"unit":"credits","w":0}}]})");
    ASSERT_TRUE(slice) << slice.error().message();
    // at() throws on an empty list, where operator[] would be undefined.
    EXPECT_EQ(slice->buckets.at(0).tokens.output, 4u);
    EXPECT_EQ(slice->buckets.at(0).cost_reported->unit, CostUnit::Credits);
}

TEST(UsageSlices, TextFormPrintsTheAgentAsItsText) {
    // Both results are dereferenced unchecked because the literals are valid: 3600 is a whole hour
    // and "codex" is lower case. The agent prints without quotes, unlike an ordinary string field.
    UsageSlice slice{*AgentId::make("codex"), *UtcHour::make(3600), {}};
    EXPECT_EQ(fmt::format("{}", slice), "UsageSlice { agent: codex, hour: 3600, buckets: [] }");
}

}  // namespace

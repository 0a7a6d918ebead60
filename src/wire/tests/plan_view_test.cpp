/*
 * Fixes how a plan record is read from and written to JSON. Missing keys take defaults, unknown
 * keys are skipped and unknown words become Unknown, but wrong types, out-of-range counts and
 * repeated keys are refused. Output is checked along two routes, the direct text encoder and the
 * to_value tree, which order their keys differently. Two golden texts, one with defaults and one
 * with every optional filled in, serve as the shared reference.
 */
#include "wire/plan_view.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "wire/debug.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::PlanAccount;
using norvo_wire::PlanLimit;
using norvo_wire::PlanNextKind;
using norvo_wire::PlanView;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

// Compared byte for byte with the encoder's output, so key order matters. Absent optionals are
// written as null and not left out.
constexpr char default_text[] =
    R"({"id":"","name":"","enforced":false,"computers":{"used":0,"allowed":null,"over":null},)"
    R"("calls_per_minute":null,"refused_last_hour":null,"near":[],)"
    R"("next":{"kind":"unknown","url":null},"account":null})";

// The values sit on edges: 4294967295 is the largest u32, a refused count of 0 must stay distinct
// from null, and the repeated "calls" shows that the list keeps duplicates and order.
constexpr char full_text[] =
    R"({"id":"pro","name":"Pro","enforced":true,"computers":{"used":3,"allowed":2,"over":true},)"
    R"("calls_per_minute":4294967295,"refused_last_hour":0,"near":["computers","calls","calls"],)"
    R"("next":{"kind":"contact","url":"https://x/contact"},)"
    R"("account":{"email":"a@example.com","url":"https://x/a"}})";

TEST(PlanView, TheDefaultRecordIsWhatAnEmptyObjectReads) {
    auto plan = norvo_json::decode<PlanView>("{}");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(*plan == PlanView{});
    EXPECT_EQ(norvo_json::encode(*plan), default_text);
}

TEST(PlanView, GoldenTextsRoundTripExactly) {
    expect_round_trip<PlanView>(default_text);
    expect_round_trip<PlanView>(full_text);
    // Every optional present: no null anywhere.
    auto full = norvo_json::decode<PlanView>(full_text);
    ASSERT_TRUE(full);
    EXPECT_EQ(norvo_json::encode(*full).find("null"), std::string::npos);
}

TEST(PlanView, UnrecognisedWordsReadAsUnknownAndAreWrittenAsUnknown) {
    auto plan = norvo_json::decode<PlanView>(
        R"({"near":["computers","storage","calls"],"next":{"kind":"upgrade","url":"u"}})");
    ASSERT_TRUE(plan) << plan.error().message();
    // The unknown word "storage" keeps its place as Unknown instead of being dropped, so the list
    // still has three entries.
    EXPECT_EQ(plan->near,
              (std::vector{PlanLimit::Computers, PlanLimit::Unknown, PlanLimit::Calls}));
    EXPECT_EQ(plan->next.kind, PlanNextKind::Unknown);
    EXPECT_EQ(plan->next.url, "u");
    // Writing is lossy here: the original words "storage" and "upgrade" are not kept, and both
    // come out as "unknown".
    auto text = norvo_json::encode(*plan);
    EXPECT_NE(text.find(R"("near":["computers","unknown","calls"])"), std::string::npos);
    EXPECT_NE(text.find(R"("next":{"kind":"unknown","url":"u"})"), std::string::npos);
    EXPECT_EQ(word(PlanNextKind::Prices), "prices");
    // None is a word of its own, separate from the Unknown fallback.
    EXPECT_EQ(word(PlanNextKind::None), "none");
}

TEST(PlanView, NullMeansAbsentOnlyForOptionalValues) {
    auto plan = norvo_json::decode<PlanView>(
        R"({"calls_per_minute":null,"refused_last_hour":null,"account":null,)"
        R"("computers":{"allowed":null,"over":null},"next":{"url":null}})");
    ASSERT_TRUE(plan) << plan.error().message();
    // An explicit null on an optional field gives the same record as leaving the key out.
    EXPECT_TRUE(*plan == PlanView{});

    auto empty_account = norvo_json::decode<PlanView>(R"({"account":{}})");
    ASSERT_TRUE(empty_account);
    // An empty object is a present account with default fields, not an absent one; only null or a
    // missing key leaves the optional empty.
    EXPECT_EQ(empty_account->account, PlanAccount{});

    // These fields may be missing, as the "{}" case shows, but they may not be null: a default
    // stands in for an absent key, never for a null value.
    expect_refusals<PlanView>({
        {R"({"near":null})", "invalid type: unit value"},
        {R"({"computers":null})", "invalid type: unit value"},
        {R"({"next":null})", "invalid type: unit value"},
        {R"({"enforced":null})", "invalid type: unit value"},
        {R"({"id":null})", "invalid type: unit value"},
        {R"({"account":{"email":null}})", "invalid type: unit value"},
        {R"({"next":{"kind":null}})", "invalid type: unit value"},
    });
}

TEST(PlanView, CountsMustBeUnsigned32BitIntegers) {
    EXPECT_TRUE(norvo_json::decode<PlanView>(R"({"calls_per_minute":4294967295})"));
    // The first value is one past the u32 maximum. 60.0 is refused although it is a whole number,
    // because the notation makes it a floating-point value. A repeated key is an error, so neither
    // "a" nor "b" wins.
    expect_refusals<PlanView>({
        {R"({"calls_per_minute":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"calls_per_minute":-1})", "invalid value: integer `-1`"},
        {R"({"calls_per_minute":60.5})", "invalid type: floating point"},
        {R"({"calls_per_minute":60.0})", "invalid type: floating point"},
        {R"({"computers":{"used":-1}})", "invalid value: integer `-1`"},
        {R"({"enforced":"true"})", "invalid type: string"},
        {R"({"next":{"kind":3}})", "invalid type: integer `3`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"([])", "invalid type: sequence, expected struct PlanView"},
    });
}

TEST(PlanView, UnknownKeysAreSkippedAtEveryLevel) {
    // The skipped values include a number, an array and an object, so the reader has to step over
    // whole nested values and still find the known keys after them.
    auto plan = norvo_json::decode<PlanView>(
        R"({"tier":9,"computers":{"x":1,"used":2},"next":{"y":[],"kind":"none"},)"
        R"("account":{"z":{},"email":"e"}})");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->computers.used, 2u);
    EXPECT_EQ(plan->next.kind, PlanNextKind::None);
    EXPECT_EQ(plan->account->email, "e");
}

TEST(PlanView, EqualityNoticesAChangedAccountAddress) {
    auto a = NORVO_MUST(norvo_json::decode<PlanView>(full_text));
    auto b = a;
    EXPECT_TRUE(a == b);
    // Only one string inside the optional account changes, so equality must compare the account's
    // contents and not just whether it is present.
    b.account->url = "https://x/b";
    EXPECT_FALSE(a == b);
}

TEST(PlanView, TheJsonValueFormCarriesTheSameKeysAndValues) {
    auto full = NORVO_MUST(norvo_json::decode<PlanView>(full_text));
    // Keys in byte order at every level, as status.json lists them.
    EXPECT_EQ(boost::json::serialize(norvo_wire::to_value(full)),
              R"({"account":{"email":"a@example.com","url":"https://x/a"},)"
              R"("calls_per_minute":4294967295,"computers":{"allowed":2,"over":true,"used":3},)"
              R"("enforced":true,"id":"pro","name":"Pro","near":["computers","calls","calls"],)"
              R"("next":{"kind":"contact","url":"https://x/contact"},"refused_last_hour":0})");
    // The tree keeps absent optionals as explicit nulls too, so its set of keys does not depend on
    // the values.
    EXPECT_EQ(boost::json::serialize(norvo_wire::to_value(PlanView{})),
              R"({"account":null,"calls_per_minute":null,)"
              R"("computers":{"allowed":null,"over":null,"used":0},"enforced":false,"id":"",)"
              R"("name":"","near":[],"next":{"kind":"unknown","url":null},)"
              R"("refused_last_hour":null})");
    // And the value reads back through the same reader.
    auto back = norvo_json::read<PlanView>(norvo_wire::to_value(full));
    // The tree has its keys in another order than the encoder's text, so this also shows that
    // reading does not depend on key order.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == full);
}

TEST(PlanView, NullIsNoPlanForAnOptionalPlan) {
    auto none = norvo_json::decode<std::optional<PlanView>>("null");
    ASSERT_TRUE(none);
    // There are two layers: the decode succeeded, and the optional it produced is empty. Null
    // therefore does not turn into a default plan.
    EXPECT_FALSE(*none);
}

}  // namespace

/*
 * Pins the replies of the sign-in exchange in their three spellings: the wire text read and
 * written by the codec, the printed JSON made through to_value, and the debug text. The three
 * differ on purpose in key order, in how absent values appear and in how error codes are spelled,
 * so a change to one should not be copied blindly to the others. SignedIn is a variant whose
 * "state" key picks the alternative, and Refusal carries a SetupError word with optional hints.
 */
#include "wire/signin_replies.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "wire/debug.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::setup::Added;
using norvo_wire::setup::CodeSent;
using norvo_wire::setup::Left;
using norvo_wire::setup::Refusal;
using norvo_wire::setup::SecondFactor;
using norvo_wire::setup::SetupError;
using norvo_wire::setup::SignedIn;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

// Goes through to_value and not the codec's encode, so the expected texts below differ from the
// wire texts in key order and nulls.
std::string printed(auto const& v) {
    return boost::json::serialize(norvo_wire::setup::to_value(v));
}

TEST(SigninReplies, GoldenTextsRoundTripExactly) {
    expect_round_trip<CodeSent>("{}");
    expect_round_trip<CodeSent>(R"({"expires_in":600,"resend_in":30})");
    // On the wire "state" is written first, ahead of the fields of the chosen alternative.
    expect_round_trip<SignedIn>(
        R"({"state":"added","server":"wss://x/ws/machine","base_url":"https://x",)"
        R"("contour_name":"acme","email":"a@example.com"})");
    expect_round_trip<SignedIn>(R"({"state":"second_factor","attempt":"t1"})");
    expect_round_trip<Left>(R"({"left":false})");
    expect_round_trip<Refusal>(R"({"error":"wrong_code","message":"That code is wrong."})");
    expect_round_trip<Refusal>(
        R"({"error":"admitted","message":"m","retry_after":5,"base_url":"https://x"})");
}

TEST(SigninReplies, AddedReadsWhateverTheKeyOrder) {
    // The state comes last here, so the reader has to find it before it can tell which fields it
    // needs. The unknown key "extra" is ignored, so a reply with additional keys still reads.
    auto v = norvo_json::decode<SignedIn>(
        R"({"email":"e","extra":1,"contour_name":"c","base_url":"b","server":"s",)"
        R"("state":"added"})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(std::get<Added>(*v),
              (Added{.server = "s", .base_url = "b", .contour_name = "c", .email = "e"}));
}

TEST(SigninReplies, BrokenRepliesAreRefused) {
    // "admitted" is a valid error word in a Refusal but not a state of SignedIn, so it is refused
    // here.
    expect_refusals<SignedIn>({
        {R"({"state":"second_factor"})", "missing field `attempt`"},
        {R"({"state":"admitted"})", "unknown variant `admitted`, expected `added` or"},
        {R"({"attempt":"t"})", "missing field `state`"},
        {R"({"state":"added","server":"s","base_url":"b","contour_name":"c"})",
         "missing field `email`"},
        {R"({"state":"added","state":"added"})", "duplicate field `state`"},
    });
    expect_refusals<Left>(
        {{R"({})", "missing field `left`"}, {R"({"left":"yes"})", "invalid type: string"}});
    // Both values are numbers, yet they fail differently: -1 is an integer out of range, while 1.5
    // is the wrong type.
    expect_refusals<CodeSent>({{R"({"expires_in":-1})", "invalid value: integer `-1`"},
                               {R"({"resend_in":1.5})", "invalid type: floating point"}});
    expect_refusals<Refusal>({
        {R"({"error":"teapot","message":"m"})", "unknown variant `teapot`"},
        {R"({"message":"m"})", "missing field `error`"},
        {R"({"error":"suspended"})", "missing field `message`"},
    });
    // Anything after the object fails the whole body.
    expect_refusals<Left>({{R"({"left":true} x)", "trailing characters"}});
}

TEST(SigninReplies, NullOptionalsReadAsNone) {
    auto r = norvo_json::decode<Refusal>(
        R"({"error":"rate_limited","message":"m","retry_after":null,"base_url":null})");
    // Asserted before the dereferences below, so a failed read ends the test with the reader's
    // message.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->retry_after);
    EXPECT_FALSE(r->base_url);
    auto c = norvo_json::decode<CodeSent>(R"({"expires_in":null})");
    ASSERT_TRUE(c);
    // A null and a missing key give the same value, equal to a default CodeSent.
    EXPECT_TRUE(*c == CodeSent{});
}

TEST(SigninReplies, SetupErrorsAreSpelledInTheirOrder) {
    std::string words;
    // Relies on the codes running without gaps from 0, with Unavailable last. A code added after
    // Unavailable would not be visited, so the bound has to move with it.
    for (int i = 0; i <= static_cast<int>(SetupError::Unavailable); ++i) {
        auto code = static_cast<SetupError>(i);
        words += norvo_wire::setup::word(code);
        words += ' ';
        // The decoder takes JSON, so the bare word needs quotes; each word must read back as the
        // code it came from.
        auto text = "\"" + std::string(norvo_wire::setup::word(code)) + "\"";
        EXPECT_EQ(norvo_json::decode<SetupError>(text), code);
    }
    // The loop adds a space after each word, hence the one at the end.
    EXPECT_EQ(words,
              "bad_request bad_signature bad_email wrong_code attempt_expired admitted elsewhere "
              "suspended rate_limited daily_cap unavailable ");
}

TEST(SigninReplies, PrintedLinesCarryTheirKeysAlphabetically) {
    // Keys are sorted here, so "state" comes last, not first as on the wire.
    EXPECT_EQ(
        printed(SignedIn(Added{.server = "s", .base_url = "b", .contour_name = "c", .email = "e"})),
        R"({"base_url":"b","contour_name":"c","email":"e","server":"s","state":"added"})");
    EXPECT_EQ(printed(SignedIn(SecondFactor{.attempt = "t"})),
              R"({"attempt":"t","state":"second_factor"})");
    // CodeSent prints its absent values as null, while Refusal below leaves its absent ones out.
    EXPECT_EQ(printed(CodeSent{}), R"({"expires_in":null,"resend_in":null})");
    EXPECT_EQ(printed(CodeSent{.expires_in = 600}), R"({"expires_in":600,"resend_in":null})");
    EXPECT_EQ(printed(Refusal{.error = SetupError::WrongCode, .message = "m"}),
              R"({"error":"wrong_code","message":"m"})");
    EXPECT_EQ(printed(Refusal{.error = SetupError::Admitted,
                              .message = "m",
                              .retry_after = 9,
                              .base_url = "https://x"}),
              R"({"base_url":"https://x","error":"admitted","message":"m","retry_after":9})");
    EXPECT_EQ(printed(Left{.left = true}), R"({"left":true})");
}

TEST(SigninReplies, TextForm) {
    // The debug text uses the enumerator's name, DailyCap, not the wire word daily_cap, and shows
    // absent values as None.
    EXPECT_EQ(fmt::format("{}", Refusal{.error = SetupError::DailyCap, .message = "m"}),
              R"(Refusal { error: DailyCap, message: "m", retry_after: None, base_url: None })");
    // A variant prints as the alternative it holds, with no SignedIn around it.
    EXPECT_EQ(norvo_wire::debug_string(SignedIn(SecondFactor{.attempt = "t"})),
              R"(SecondFactor { attempt: "t" })");
}

}  // namespace

/*
 * Pins the JSON text that leaves the local API as replies, events, control arguments and the star
 * file, along with the dock's rules for links and sizes. Most checks compare whole strings, so key
 * order, nulls and escapes all count. Answers, host values, relayed events and control arguments
 * have sorted keys, while errors, the window and dock events written by to_json, and the star file
 * keep an order of their own.
 */
#include "local-api/reply.hpp"

#include <gtest/gtest.h>
#include <string>

#include <boost/json/serialize.hpp>

#include "json/parse.hpp"
#include "local-api/answer/app.hpp"
#include "local-api/answer/dock.hpp"
#include "local-api/control_args.hpp"
#include "local-api/events.hpp"

namespace {

using namespace norvo_local_api;

TEST(Reply, EscapesOnlyWhatJsonRequires) {
    IpcError e{IpcCode::failed, "a\"b\\c\n\x1b\xC3\xA9", std::nullopt};
    EXPECT_EQ(Reply::of(e).to_json(),
              "{\"err\":{\"code\":\"failed\",\"message\":\"a\\\"b\\\\c\\n\\u001b\xC3\xA9\"}}");
}

TEST(Reply, KeepsDetailsWhenPresentEvenNull) {
    // Details holding JSON null are present and get written; std::nullopt would drop the member
    // altogether.
    IpcError e{IpcCode::bad_args, "m", boost::json::value()};
    EXPECT_EQ(Reply::of(e).to_json(),
              R"({"err":{"code":"bad_args","message":"m","details":null}})");
}

TEST(Reply, WritesHostValuesWithSortedKeysAndTextThatIsNotUtf8Replaced) {
    // Keys go in unsorted at both levels, so the expected text proves that sorting is recursive.
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD.
    boost::json::object o;
    o["b"] = 1;
    o["a"] = boost::json::object{{"z", 1}, {"cwd", "\xFF/x"}};
    EXPECT_EQ(Reply::of_value(o).to_json(),
              "{\"ok\":{\"a\":{\"cwd\":\"\xEF\xBF\xBD/x\",\"z\":1},\"b\":1}}");
    EXPECT_EQ(Reply::of_value(boost::json::value()).to_json(), R"({"ok":null})");
    EXPECT_EQ(Reply::empty().to_json(), R"({"ok":{}})");
}

TEST(Reply, WritesTheStarMemoryAsAnswerAndAsFile) {
    // The same record has two layouts: the reply sorts its keys, while the file starts with first
    // and ends with done. Unset last_day and snoozed_until are written as null in both.
    answer::app::StarMemory star{.first = 20000, .days = 2, .asks = 1};
    EXPECT_EQ(Reply::of(star).to_json(),
              R"({"ok":{"asks":1,"days":2,"done":false,"first":20000,"last_day":null,)"
              R"("snoozed_until":null}})");
    std::string file;
    norvo_json::Writer w(file);
    answer::app::write_star_file(w, star);
    EXPECT_EQ(file, R"({"first":20000,"days":2,"last_day":null,"asks":1,"snoozed_until":null,)"
                    R"("done":false})");
}

TEST(StarMemory, FromTextRefusesARepeatedKey) {
    // Page params let the last of a repeated key win, but stored text with a repeated key is
    // refused.
    auto r = answer::app::star_from_text(R"({"days":1,"days":2,"asks":0,"done":false})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `days`");
    // The result has two levels: the outer one tells whether the text could be read, the inner one
    // whether it held a memory. The text null reads well and holds none.
    auto none = answer::app::star_from_text("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto star = answer::app::star_from_text(R"({"days":3,"asks":0,"done":true,"x":1})");
    ASSERT_TRUE(star && *star);
    EXPECT_EQ((*star)->days, 3u);
    EXPECT_TRUE((*star)->done);
}

TEST(Events, WindowAndDockEventsKeepTheirOrder) {
    EXPECT_EQ(to_json(WindowEvent::line_back), R"({"event":"line.back"})");
    EXPECT_EQ(boost::json::serialize(to_value(WindowEvent::window_shown)),
              R"({"event":"window.shown"})");
    // A missing exit code is written as null instead of being left out, which keeps it distinct
    // from a real code such as -1.
    EXPECT_EQ(to_json(DockEvent{DockExit{3, std::nullopt}}),
              R"({"event":"dock.exit","id":3,"code":null})");
    EXPECT_EQ(to_json(DockEvent{DockExit{3, -1}}), R"({"event":"dock.exit","id":3,"code":-1})");
    EXPECT_EQ(to_json(DockEvent{DockData{1, "hi\r\n"}}),
              R"({"event":"dock.data","id":1,"data":"hi\r\n"})");
    // A relayed event is sorted at each depth, so data comes before event and a before z.
    auto relayed = norvo_json::parse(R"({"event":"audit.line","data":{"z":1,"a":2}})").value();
    EXPECT_EQ(relay_event_json(relayed), R"({"data":{"a":2,"z":1},"event":"audit.line"})");
}

TEST(ControlArgs, BuildSortedArgumentsWithThePresenceProof) {
    // An empty risks list is still a list and is written as []; the unset apps is omitted.
    CeilingApplyParams risks{.patch = {.risks = std::vector<std::string>{}}};
    EXPECT_EQ(boost::json::serialize(control_args(risks, "n")),
              R"({"patch":{"risks":[]},"presence":{"nonce":"n"}})");
    CeilingApplyParams both{
        .patch = {.risks = std::vector<std::string>{"read"}, .apps = CeilingAppsPatch{{"x"}}}};
    EXPECT_EQ(boost::json::serialize(control_args(both, "n")),
              R"({"patch":{"apps":{"allow":["x"]},"risks":["read"]},"presence":{"nonce":"n"}})");
    // The patch member stays even with nothing in it, and the nonce is wrapped in presence either
    // way.
    EXPECT_EQ(boost::json::serialize(control_args(CeilingApplyParams{}, "n")),
              R"({"patch":{},"presence":{"nonce":"n"}})");
    EXPECT_EQ(boost::json::serialize(control_args(CapabilityApproveParams{"c", "f"}, "n")),
              R"({"fingerprint":"f","name":"c","presence":{"nonce":"n"}})");
    // Called without a nonce, control_args adds no presence member.
    EXPECT_EQ(boost::json::serialize(control_args(UsageGetParams{-1, 3600})),
              R"({"from":-1,"to":3600})");
    EXPECT_EQ(boost::json::serialize(control_args(AuditTailParams{0})), R"({"limit":0})");
}

TEST(DockLink, OpensOnlyKnownPrefixesWithoutWhiteSpace) {
    // The prefix is 8 bytes long, so the whole link is 4095 bytes, the longest that is allowed.
    // One more letter gets it refused.
    std::string at_limit = "https://" + std::string(4095 - 8, 'a');

    struct LinkCase {
        std::string uri;
        bool allowed;
    };

    // Prefixes match by exact case, and a bare prefix is enough. The control byte 01 is not white
    // space and passes, while U+3000 and U+0085 count as white space although they lie outside
    // ASCII.
    LinkCase const cases[] = {
        {"vscode:", true},
        {"goose://", true},
        {"https://a.example/\x01", true},
        {at_limit, true},
        {at_limit + "a", false},
        {"HTTPS://a.example", false},
        {"mailto:a@b", false},
        {"file:///etc/passwd", false},
        {"https://a b", false},
        {"https://a\n", false},
        {"https://a\xE3\x80\x80", false},  // U+3000
        {"https://a\xC2\x85", false},      // U+0085
    };
    for (auto const& c : cases) {
        EXPECT_EQ(dock_link_allowed(c.uri), c.allowed) << c.uri.substr(0, 40);
    }
}

// Columns are held to 1 through 1000 and rows to 1 through 500. So 2000 columns become 1000, and
// 24 rows stay 24.
TEST(DockSizes, AreClampedNeverRefused) {
    EXPECT_EQ(clamp_cols(0), 1);
    EXPECT_EQ(clamp_cols(2000), 1000);
    EXPECT_EQ(clamp_rows(0), 1);
    EXPECT_EQ(clamp_rows(900), 500);
    EXPECT_EQ(clamp_rows(24), 24);
}

}  // namespace

namespace {

TEST(AppAnswers, WriteEveryFieldWithAbsentOnesNull) {
    using namespace norvo_local_api::answer;
    update::UpdateStatus u;
    // Only id and phase are set; the expected text shows what the other members default to: false,
    // an empty string or null.
    u.transaction = update::Transaction{.id = "t", .phase = "staged"};
    auto text = norvo_local_api::to_json(u);
    EXPECT_NE(text.find(R"("candidate":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("transaction":{"can_apply":false,"can_cancel":false,)"
                        R"("can_rollback":false,"component":"","id":"t","message":"",)"
                        R"("phase":"staged","progress":null})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("signed":false)"), std::string::npos);

    app::AppStatus down{.reachable = false, .error = "machine down"};
    EXPECT_EQ(norvo_local_api::to_json(down),
              R"({"blocking":[],"error":"machine down","headline":"","last_action":null,)"
              R"("light":"grey","reachable":false,"status":null,"version_line":""})");
}

}  // namespace

namespace {

TEST(AppAnswers, SigninSentTakesOnlyThirtyTwoBitCounts) {
    using norvo_local_api::answer::app::signin_sent_from;
    // Counts that do not fit are dropped to null one by one, without failing the whole answer: -1
    // and 4294967296 lie outside u32 and 1.5 is not whole, yet 600 beside -1 survives.
    auto printed = norvo_json::parse(R"({"resend_in":-1,"expires_in":600})").value();
    EXPECT_EQ(norvo_local_api::to_json(signin_sent_from(printed)),
              R"({"expires_in":600,"resend_in":null})");
    printed = norvo_json::parse(R"({"resend_in":4294967296,"expires_in":1.5})").value();
    EXPECT_EQ(norvo_local_api::to_json(signin_sent_from(printed)),
              R"({"expires_in":null,"resend_in":null})");
}

TEST(AppAnswers, DockOpenedAndSigninAnswerWriteSorted) {
    using namespace norvo_local_api::answer;
    // The initializer follows the record's order of id, client and cwd; the text is sorted by
    // written key, so id comes last.
    EXPECT_EQ(norvo_local_api::to_json(dock::DockOpened{3, "claude-code", "/home/a"}),
              R"({"clientId":"claude-code","cwd":"/home/a","id":3})");
    EXPECT_EQ(norvo_local_api::to_json(app::SigninAnswer{.state = app::SigninState::second_factor}),
              R"({"attempt":null,"base_url":null,"contour_name":null,"state":"second_factor"})");
}

}  // namespace

/*
 * Checks the JSON and debug text of the small records through shared helpers. Good texts must come
 * back unchanged, looser texts must come back in the writer's own form, and broken ones must fail
 * with a given piece of error text. The cases also fix which keys may be missing, which may be
 * null, and which are written even when they hold nothing.
 */
#include <gtest/gtest.h>

#include "wire/contour_info.hpp"
#include "wire/debug.hpp"
#include "wire/dock_run.hpp"
#include "wire/exposure.hpp"
#include "wire/session_file.hpp"
#include "wire/task_info.hpp"
#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::ContourInfo;
using norvo_wire::DockRun;
using norvo_wire::Exposure;
using norvo_wire::SessionFile;
using norvo_wire::TaskInfo;
using norvo_wire::testing::expect_encodes;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

// Each text is already in the writer's form, so one changed byte fails the test. The numbers
// include the largest a field takes: 18446744073709551615 for `task` and `modified`, 4294967295
// for `pid`, 65535 for `port`.
TEST(ContourFeedRecords, GoldenTextsRoundTripExactly) {
    expect_round_trip<ContourInfo>(R"({"address":"acme","name":"","base_url":"https://x"})");
    // Inside a plan an absent value is written as null, as for `over` and `account`, whereas the
    // contour's own `plan` and `gate` are left out.
    expect_round_trip<ContourInfo>(
        R"({"address":"acme","name":"Acme","base_url":"https://x","plan":{"id":"p","name":"Pro",)"
        R"("enforced":true,"computers":{"used":2,"allowed":5,"over":null},"calls_per_minute":60,)"
        R"("refused_last_hour":null,"near":["calls"],"next":{"kind":"prices","url":null},)"
        R"("account":null},"gate":"gate.example"})");
    // `cwd` and `dock` disappear when absent, but the flags `kept` and `gone` are written even
    // when false.
    expect_round_trip<SessionFile>(
        R"({"vendor":"codex","path":"/h/s.jsonl","session":"s","modified":1700000000,)"
        R"("size":0,"kept":false,"gone":false})");
    expect_round_trip<SessionFile>(
        R"({"vendor":"claude-code","path":"/h/a.jsonl","session":"a","cwd":"/w",)"
        R"("modified":18446744073709551615,"size":12,"kept":true,"gone":true,)"
        R"("dock":{"started":1700000000000,"ended":1700000001000,"exit":"0"}})");
    expect_round_trip<DockRun>(R"({"started":5})");
    expect_round_trip<DockRun>(R"({"started":5,"exit":"lost"})");
    expect_round_trip<TaskInfo>(R"({"task":18446744073709551615,"pid":4294967295})");
    expect_round_trip<Exposure>(R"({"name":"web","port":8080})");
    expect_round_trip<Exposure>(R"({"name":"web","port":65535,"public":true})");
}

TEST(ContourFeedRecords, MissingOptionalsReadAsTheirAbsentForm) {
    // A missing `name` becomes the empty string, and a null `plan` or `gate` reads like a missing
    // one.
    auto contour = norvo_json::decode<ContourInfo>(
        R"({"address":"acme","base_url":"https://x","plan":null,"gate":null})");
    ASSERT_TRUE(contour) << contour.error().message();
    EXPECT_EQ(contour->name, "");
    EXPECT_FALSE(contour->plan);
    EXPECT_FALSE(contour->gate);
    // The display name is always written, also when the server sent none.
    EXPECT_EQ(norvo_json::encode(*contour),
              R"({"address":"acme","name":"","base_url":"https://x"})");

    // `gone` is missing and reads as false, yet it is written back; the null `cwd` and `dock` are
    // not.
    auto file = norvo_json::decode<SessionFile>(
        R"({"vendor":"v","path":"p","session":"s","cwd":null,"modified":1,"size":2,"kept":true,)"
        R"("dock":null})");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->gone);
    EXPECT_FALSE(file->cwd);
    EXPECT_FALSE(file->dock);
    EXPECT_EQ(norvo_json::encode(*file),
              R"({"vendor":"v","path":"p","session":"s","modified":1,"size":2,"kept":true,)"
              R"("gone":false})");

    // Unlike `gone`, a false `public` is left out on writing.
    auto exposure = norvo_json::decode<Exposure>(R"({"name":"web","port":80,"public":false})");
    ASSERT_TRUE(exposure) << exposure.error().message();
    EXPECT_EQ(norvo_json::encode(*exposure), R"({"name":"web","port":80})");
}

// Each pair differs in a single field, so an equality that skipped `ended` or `exit` would fail
// here.
TEST(ContourFeedRecords, DockRunsCompareFieldByField) {
    DockRun running{.started = 10};
    DockRun ended{.started = 10, .ended = 20};
    DockRun coded{.started = 10, .ended = 20, .exit = "0"};
    EXPECT_FALSE(running == ended);
    EXPECT_FALSE(ended == coded);
    EXPECT_TRUE(coded == (DockRun{.started = 10, .ended = 20, .exit = "0"}));
    EXPECT_FALSE(coded == (DockRun{.started = 10, .ended = 20, .exit = "1"}));
    expect_encodes(running, R"({"started":10})");
    expect_encodes(coded, R"({"started":10,"ended":20,"exit":"0"})");
}

TEST(ContourFeedRecords, APublicAddressNeedsAGate) {
    // Without a gate there is no address. With one, the exposure's name and the contour's address
    // are joined by a hyphen into the first host label, `web-acme`, in front of the gate.
    ContourInfo contour{.address = "acme", .base_url = "https://x"};
    EXPECT_FALSE(norvo_wire::public_exposure_address(contour, "web"));
    contour.gate = "gate.example";
    EXPECT_EQ(norvo_wire::public_exposure_address(contour, "web"), "https://web-acme.gate.example");
}

TEST(ContourFeedRecords, BrokenRecordsAreRefused) {
    // A default covers a missing key and not a null one: `name` may be left out, but `"name":null`
    // is refused.
    expect_refusals<ContourInfo>({
        {R"({"address":"acme","name":"A"})", "missing field `base_url`"},
        {R"({"address":"acme","name":null,"base_url":"u"})", "invalid type: unit value"},
        {R"({"address":"acme","base_url":"u","plan":{"enforced":"yes"}})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"address":"acme","base_url":"u","gate":5})", "invalid type: integer `5`"},
    });
    // `gone` may be missing but not null, while `kept` must be there. A fault inside the nested
    // `dock` refuses the whole file record.
    expect_refusals<SessionFile>({
        {R"({"vendor":"v","path":"p","session":"s","modified":1,"size":2})",
         "missing field `kept`"},
        {R"({"vendor":"v","path":"p","session":"s","modified":1,"size":2,"kept":true,)"
         R"("gone":null})",
         "invalid type: unit value"},
        {R"({"vendor":"v","path":"p","session":"s","modified":-1,"size":2,"kept":true})",
         "invalid value: integer `-1`"},
        {R"({"vendor":"v","path":"p","session":"s","modified":1,"size":2,"kept":true,)"
         R"("dock":{"ended":3}})",
         "missing field `started`"},
    });
    // `exit` is text, so the number 0 is refused where "0" is taken.
    expect_refusals<DockRun>({{R"({"started":1,"exit":0})", "invalid type: integer `0`"}});
    // 4294967296 is one more than a u32 holds. A repeated key is an error and does not replace the
    // first value.
    expect_refusals<TaskInfo>({
        {R"({"task":1,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"task":1})", "missing field `pid`"},
        {R"({"task":1,"pid":2,"pid":3})", "duplicate field `pid`"},
    });
    // 80.0 is refused although it is whole, because a port must be written as an integer.
    expect_refusals<Exposure>({
        {R"({"name":"web","port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":80})", "missing field `name`"},
        {R"({"name":"web","port":80,"public":null})", "invalid type: unit value"},
        {R"({"name":"web","port":80.0})", "invalid type: floating point"},
    });
}

TEST(ContourFeedRecords, UnknownKeysAreSkipped) {
    // The keys arrive out of order with a stranger between them; writing restores the fixed order
    // and drops the stranger.
    auto task = norvo_json::decode<TaskInfo>(R"({"pid":2,"cmd":"sh","task":1})");
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(norvo_json::encode(*task), R"({"task":1,"pid":2})");
    auto contour =
        norvo_json::decode<ContourInfo>(R"({"address":"a","base_url":"u","region":{"x":1}})");
    EXPECT_TRUE(contour);
}

TEST(ContourFeedRecords, TextFormListsTheFieldsInOrder) {
    // `cwd` is not set and shows as None, so the debug text lists fields that the JSON form leaves
    // out. The member `public_` prints without its underscore.
    SessionFile f{.vendor = "codex",
                  .path = "/p",
                  .session = "s",
                  .modified = 1,
                  .size = 2,
                  .dock = DockRun{.started = 3}};
    EXPECT_EQ(fmt::format("{}", f),
              R"(SessionFile { vendor: "codex", path: "/p", session: "s", cwd: None, )"
              R"(modified: 1, size: 2, kept: false, gone: false, )"
              R"(dock: Some(DockRun { started: 3, ended: None, exit: None }) })");
    EXPECT_EQ(fmt::format("{}", Exposure{.name = "w", .port = 1, .public_ = true}),
              R"(Exposure { name: "w", port: 1, public: true })");
}

}  // namespace

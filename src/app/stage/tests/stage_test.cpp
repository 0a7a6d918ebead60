/*
 * Drives a `Stage` with a fake toolkit, a clock set by hand and seams that record what the stage
 * sends out. Input goes in through `handle`, either as a message built in the test or as page text
 * that the fake window's callback first turns into a posted message. What comes out is read back
 * from the recorded reports, the scripts run in each fake window, the toolkit's state and the
 * error text. Nothing happens between calls: a posted message waits until the test hands it on,
 * and a deadline passes only when the test calls `expire`.
 */
#include "app/stage/stage.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/stage/tests/fake_toolkit.hpp"

namespace norvo_app_stage {
namespace {

namespace json = boost::json;
namespace msg = norvo_app_host::stage_msg;
namespace st = norvo_local_api::answer::stage;
using testing::FakeToolkit;

// The seams point into this object, so it must stay where it was built. `stage` is declared last
// because its initialiser uses the fields above it, and so that it is destroyed before them.
struct StageFixture {
    FakeToolkit kit;
    std::vector<norvo_app_host::StageMsg> posted;
    std::vector<std::string> reports;  // "op args"
    int audit_watches = 0;
    // Weak, so that it expires as soon as the stage drops the watch; a shared pointer here would
    // keep the watch alive and hide that.
    std::weak_ptr<void> audit_handle;
    std::ostringstream err;
    Clock::time_point now{std::chrono::seconds(1000)};
    Stage stage{seams()};

    Seams seams() {
        Seams s;
        s.toolkit = &kit;
        // Only queues the message. The stage does not see it until a test passes it to `handle`,
        // which lets tests look at the queue or deliver messages late.
        s.post = [this](norvo_app_host::StageMsg m) { posted.push_back(std::move(m)); };
        s.report = [this](std::string_view op, json::value args) {
            reports.push_back(std::string(op) + " " + json::serialize(args));
        };
        s.watch_audit = [this]() -> std::shared_ptr<void> {
            ++audit_watches;
            auto h = std::make_shared<int>();
            audit_handle = h;
            return h;
        };
        // Reads the field at each call, so a test moves time by changing `now`.
        s.now = [this] { return now; };
        s.err = &err;
        return s;
    }

    msg::ShowPrompt prompt(std::uint64_t id, std::vector<std::string> options = {"yes", "no"},
                           std::chrono::seconds hold = std::chrono::seconds(120)) {
        msg::ShowPrompt p;
        p.id = id;
        p.hold = hold;
        p.ask.question = "Go on?";
        for (auto& o : options) {
            p.ask.options.push_back({o, "Label " + o});
        }
        p.caller.client = "claude";
        return p;
    }

    /// Posts a page message from screen `screen` and hands the stage what it posted.
    void page(std::size_t screen, std::string const& text) {
        // `screen` indexes all windows the fake has made, closed ones included. After a stage has
        // ended and a new one opened on one display, the new window is index 1, although its page
        // is screen 0.
        auto const before = posted.size();
        kit.windows.at(screen)->on_message(text);
        // A failed assertion here leaves only this helper; the calling test goes on. The message
        // is then taken off the queue, so `posted` ends as long as it began.
        ASSERT_EQ(posted.size(), before + 1) << "the page message posted nothing: " << text;
        auto m = std::move(posted.back());
        posted.pop_back();
        stage.handle(std::move(m));
    }

    void call(std::size_t screen, std::uint64_t id, std::string const& method,
              std::string const& params = "{}") {
        // `method` and `params` are pasted in as they are, so `params` must already be JSON text.
        // `call(0, 4, "stage.end")` sends
        // `{"kind":"rpc","id":4,"method":"stage.end","params":{}}`.
        page(screen, R"({"kind":"rpc","id":)" + std::to_string(id) + R"(,"method":")" + method +
                         R"(","params":)" + params + "}");
    }

    /// The reply scripts a window got, without the change events.
    std::vector<std::string> replies(std::size_t screen) const {
        std::vector<std::string> out;
        for (auto const& s : kit.windows.at(screen)->scripts) {
            if (s.starts_with("window.__reply(")) {
                out.push_back(s);
            }
        }
        return out;
    }

    /// The JSON of the first reply screen 0 got.
    json::value first_reply() const {
        auto const text = replies(0).at(0);
        // Cuts the JSON out between the first comma, which follows the numeric id, and the closing
        // bracket. In `window.__reply(1,{"ok":{}})` the comma is at 16, so 27 - 17 - 1 = 9
        // characters are parsed.
        auto const start = text.find(',') + 1;
        return json::parse(text.substr(start, text.size() - start - 1));
    }

    void audit(std::string const& data) {
        stage.handle(msg::AuditEvent{json::parse(R"({"event":"audit.line","data":)" + data + "}")});
    }
};

TEST(StageOpen, PutsTheOriginDisplayFirstAndSkipsWindowsThatFail) {
    StageFixture f;
    // The display at (0, 0) is listed second but must become screen 0. The others keep their order
    // behind it.
    f.kit.screens = {{1920, 0, 2560, 1440, 2.0},
                     {0, 0, 1920, 1080, 1.0},
                     {-800, 0, 800, 600, 1.0},
                     {4480, 0, 1000, 1000, 1.0}};
    // These numbers count displays in opening order, not windows made: number 2 gets no window, so
    // the one whose view fails, number 3, ends up as `windows[2]`.
    f.kit.window_fails = {2};
    f.kit.view_fails = {3};
    ASSERT_TRUE(f.stage.open({}, std::nullopt, std::nullopt, std::chrono::seconds(60)));
    ASSERT_EQ(f.kit.windows.size(), 3u);  // the third display's window never came
    EXPECT_EQ(f.kit.windows[0]->frame, (Frame{0, 0, 1920, 1080}));
    EXPECT_EQ(f.kit.windows[0]->url, "app://localhost/stage?screen=0");
    // Pixels divided by the display's scale of 2: 1920 becomes 960, 2560 becomes 1280 and 1440
    // becomes 720.
    EXPECT_EQ(f.kit.windows[1]->frame, (Frame{960, 0, 1280, 720}));
    EXPECT_EQ(f.kit.windows[1]->url, "app://localhost/stage?screen=1");
    EXPECT_TRUE(f.kit.windows[2]->closed) << "a window whose view failed is dropped";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(f.kit.windows[i]->title, "NORVO stage");
        EXPECT_TRUE(f.kit.windows[i]->shown);
        EXPECT_TRUE(f.kit.windows[i]->click_through);
        // The whole script list is compared, so a second change event during opening would fail
        // here.
        EXPECT_EQ(f.kit.windows[i]->scripts,
                  std::vector<std::string>{R"(window.__event({"event":"stage.changed"}))"});
    }
    EXPECT_EQ(
        f.err.str(),
        "norvo-app: stage window: no window for you\nnorvo-app: stage view: no view for you\n");
    EXPECT_EQ(f.audit_watches, 1);
    EXPECT_TRUE(f.kit.stop_registered);
    EXPECT_FALSE(f.kit.escape_on) << "Escape waits for a ready window";
}

// The fake's only display fails, so the prompt is never accepted: there is no report for the
// caller to wait on, and no audit watch is started.
TEST(StageOpen, NoWindowLeavesTheStageClosedAndAcceptsNothing) {
    StageFixture f;
    f.kit.window_fails = {0};
    f.stage.handle(f.prompt(7));
    EXPECT_FALSE(f.stage.is_open());
    EXPECT_TRUE(f.reports.empty());
    EXPECT_EQ(
        f.err.str(),
        "norvo-app: stage window: no window for you\nnorvo-app: stage: no window could open\n");
    EXPECT_EQ(f.audit_watches, 0);
}

// The order of the reports matters: the first prompt must have its result before the second is
// accepted, so that two prompts are never open at once.
TEST(StagePrompts, APromptOverAPromptClosesTheFirstThenAcceptsTheSecond) {
    StageFixture f;
    f.stage.handle(f.prompt(1));
    f.stage.handle(f.prompt(2));
    EXPECT_EQ(f.reports,
              (std::vector<std::string>{R"(stage.accept {"id":1})",
                                        R"(stage.result {"id":1,"outcome":"closed","answer":null})",
                                        R"(stage.accept {"id":2})"}));
    EXPECT_TRUE(f.kit.windows[0]->closed);
    EXPECT_FALSE(f.kit.windows[1]->closed);
}

TEST(StagePrompts, RehearsalOpensOnlyWhenClosedAndReportsNothing) {
    StageFixture f;
    f.stage.handle(f.prompt(3));
    f.stage.handle(msg::Rehearse{});
    EXPECT_EQ(f.kit.windows.size(), 1u) << "a rehearsal during a prompt is ignored";
    f.stage.end(StageEnd::closed());
    // Drops the accept and the result of the real prompt, so that the final check sees only what
    // the rehearsal reports.
    f.reports.clear();

    f.stage.handle(msg::Rehearse{});
    ASSERT_TRUE(f.stage.is_open());
    // Window 1 is the rehearsal's; window 0 belonged to the prompt and stays in the fake's list
    // after closing.
    f.call(1, 5, "stage.get");
    auto const got = f.replies(1);
    ASSERT_EQ(got.size(), 1u);
#if defined(__APPLE__)
    // The reply is compared as text, so the order of the keys counts too. No machine label was
    // set, so the name is the system's own from `texts`.
    EXPECT_EQ(
        got[0],
        R"(window.__reply(5,{"ok":{"calls":0,"rows":[],"view":{"ask":null,"caller":{"author":null,"client":null,"door":"app"},"kind":"open","machine":"this Mac"}}}))");
#else
    EXPECT_EQ(
        got[0],
        R"(window.__reply(5,{"ok":{"calls":0,"rows":[],"view":{"ask":null,"caller":{"author":null,"client":null,"door":"app"},"kind":"open","machine":"this computer"}}}))");
#endif
    // A rehearsal has no question (`ask` is null), so even an option that prompts usually offer is
    // refused, and the stage stays open.
    f.call(1, 6, "stage.answer", R"({"option":"yes"})");
    EXPECT_EQ(
        f.replies(1).back(),
        R"(window.__reply(6,{"err":{"code":"bad_args","message":"the stage offers no such option"}}))");
    // With the clock at 1000 s the deadline is 1060 s. Reaching it exactly is enough to end the
    // stage.
    EXPECT_EQ(*f.stage.deadline(), f.now + std::chrono::seconds(60));
    f.now += std::chrono::seconds(60);
    f.stage.expire(f.now);
    EXPECT_FALSE(f.stage.is_open());
    EXPECT_TRUE(f.reports.empty());
}

// Each case sends one call to a fresh prompt. A call that ends the stage gets no reply, because
// its page is closed; one that is refused, or only acknowledged, gets one reply and leaves the
// stage open with nothing reported.
TEST(StageCalls, AnswerEndAndRefusals) {
    struct Case {
        std::string method;
        std::string params;
        std::string reply;  // empty: no reply, the stage ended
        std::string result;
    };

    std::vector<Case> const cases{
        {"stage.answer", R"({"option":"no"})", "",
         R"(stage.result {"id":9,"outcome":"answered","answer":"no"})"},
        {"stage.answer", R"({"option":"maybe"})",
         R"(window.__reply(4,{"err":{"code":"bad_args","message":"the stage offers no such option"}}))",
         ""},
        {"stage.end", "{}", "", R"(stage.result {"id":9,"outcome":"closed","answer":null})"},
        {"app.quit", "{}",
         R"(window.__reply(4,{"err":{"code":"unknown_method","message":"the stage answers only stage.get, stage.ready, stage.held, stage.answer and stage.end"}}))",
         ""},
        {"nope", "{}",
         R"(window.__reply(4,{"err":{"code":"unknown_method","message":"no call named nope"}}))",
         ""},
        {"stage.held", "{}", R"(window.__reply(4,{"ok":{}}))", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        StageFixture f;
        f.stage.handle(f.prompt(9));
        f.reports.clear();
        f.call(0, 4, c.method, c.params);
        auto const got = f.replies(0);
        if (c.reply.empty()) {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(f.stage.is_open());
            EXPECT_TRUE(f.kit.windows[0]->closed);
            // Ending gives the focus back exactly once, to the application noted as in front.
            EXPECT_EQ(f.kit.activated, std::vector<std::uint64_t>{4242});
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.reply);
            EXPECT_TRUE(f.stage.is_open());
        }
        EXPECT_EQ(f.reports, c.result.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.result});
    }
}

TEST(StageCalls, NoAnswerWhenClosedOrFromAnUnknownScreen) {
    StageFixture f;
    f.stage.handle(f.prompt(1));
    // Only one window is open, so screen 3 does not exist; the call must be dropped without a
    // reply to any other window.
    f.stage.handle(msg::WindowCall{3, "stage.get", nullptr, 5});
    EXPECT_TRUE(f.replies(0).empty());
    // Copied before the stage ends, so that the test can play a page whose message arrives after
    // closing. It is still posted, and it is `handle` that must ignore it.
    auto const on_message = f.kit.windows[0]->on_message;
    f.stage.end(StageEnd::closed());
    on_message(R"({"kind":"rpc","id":4,"method":"stage.get"})");
    ASSERT_EQ(f.posted.size(), 1u);
    f.stage.handle(std::move(f.posted.back()));
    EXPECT_TRUE(f.replies(0).empty());
    on_message(R"({"kind":"log","text":"hi"})");
    // Still 1 because the earlier message was moved from but not taken out of the vector; the log
    // message added nothing.
    EXPECT_EQ(f.posted.size(), 1u) << "only calls are posted";
}

TEST(StageRows, AuditLinesBecomeRowsNewestFirst) {
    StageFixture f;
    f.stage.set_machine_label("desk");
    f.stage.handle(f.prompt(1));
    // Neither this event nor the next may make a row: the first is not an audit line, and the
    // second carries a number where an object is expected.
    f.stage.handle(msg::AuditEvent{json::parse(R"({"event":"status","data":{}})")});
    f.stage.handle(msg::AuditEvent{json::parse(R"({"event":"audit.line","data":7})")});
    f.audit(R"({"t":1000,"id":"a","tool":"fs_read","outcome":"started","client":"c"})");
    // Six lines with the same time and no id must stay six rows, so the ids made for them cannot
    // rest on the time alone.
    for (int i = 0; i < 6; ++i) {
        f.audit(R"({"t":2000,"tool":"exec","outcome":"ok"})");
    }
    f.audit(R"({"t":5123,"tool":"exec","outcome":"ok","door":"mcp"})");
    // A line without an id is named by its time in seconds and its place in the count from 0. This
    // one comes after eight rows and its negative time becomes 0, giving `0-8`; the line before,
    // at 5123 ms, gives `5-7`.
    f.audit(R"({"t":-5000,"tool":"x","outcome":"ok"})");
    // Same id as the first line, so that row is updated rather than added: the count stays at 1 +
    // 6 + 1 + 1 = 9.
    f.audit(R"({"t":3000,"id":"a","tool":"fs_read","outcome":"ok","client":"c"})");
    f.call(0, 2, "stage.get");
    auto const reply = f.first_reply();
    auto const& ok = reply.at("ok").as_object();
    EXPECT_EQ(ok.at("calls"), 9);
    auto const& rows = ok.at("rows").as_array();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].at("id"), "0-8");
    EXPECT_EQ(rows[0].at("t"), 0);
    EXPECT_EQ(rows[1].at("id"), "5-7");
    EXPECT_EQ(rows[1].at("caller").at("door"), "mcp");
    EXPECT_EQ(rows[8].at("id"), "a") << "an updated row keeps its place";
    EXPECT_EQ(rows[8].at("outcome"), "ok");
    EXPECT_EQ(rows[8].at("t"), 3);
    EXPECT_EQ(rows[8].at("machine"), "desk");
}

// One line more than the limit pushes out the oldest, `r0`, so the count stops at 10,000. A reply
// carries only the newest 20 rows, `r10000` down to `r9981`.
TEST(StageRows, KeepsTheNewestTenThousand) {
    StageFixture f;
    f.stage.handle(f.prompt(1));
    for (int i = 0; i < 10'001; ++i) {
        f.audit(R"({"t":1000,"id":"r)" + std::to_string(i) + R"(","tool":"x","outcome":"ok"})");
    }
    f.call(0, 2, "stage.get");
    auto const reply = f.first_reply();
    EXPECT_EQ(reply.at("ok").at("calls"), 10'000);
    auto const& rows = reply.at("ok").at("rows").as_array();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].at("id"), "r10000");
    EXPECT_EQ(rows[19].at("id"), "r9981");
}

TEST(StageEnds, CancelMatchesOnlyItsOwnPromptAndReportsNothing) {
    StageFixture f;
    f.stage.handle(f.prompt(1));
    f.reports.clear();
    // A cancel for another id must leave the open prompt alone. The matching one ends it without a
    // `stage.result`.
    f.stage.handle(msg::CancelPrompt{2});
    EXPECT_TRUE(f.stage.is_open());
    f.stage.handle(msg::CancelPrompt{1});
    EXPECT_FALSE(f.stage.is_open());
    EXPECT_TRUE(f.reports.empty());
    EXPECT_TRUE(f.audit_handle.expired()) << "the audit watch ends with the stage";
}

TEST(StageEnds, TheHoldEndsItWithTimeoutAtMostTenMinutesIn) {
    StageFixture f;
    // Asks for 900 s and gets 600. One second before that `expire` does nothing; at exactly 600 it
    // ends the stage and clears the deadline.
    f.stage.handle(f.prompt(1, {"yes"}, std::chrono::seconds(900)));
    EXPECT_EQ(*f.stage.deadline(), f.now + std::chrono::seconds(600));
    f.stage.expire(f.now + std::chrono::seconds(599));
    EXPECT_TRUE(f.stage.is_open());
    f.stage.expire(f.now + std::chrono::seconds(600));
    EXPECT_FALSE(f.stage.is_open());
    EXPECT_EQ(f.reports.back(), R"(stage.result {"id":1,"outcome":"timeout","answer":null})");
    EXPECT_FALSE(f.stage.deadline());
}

TEST(StageKeys, StopKeyEndsOnceAndEscapeWaitsForAReadyPage) {
    StageFixture f;
    f.kit.screens = {{0, 0, 100, 100, 1.0}, {100, 0, 100, 100, 1.0}};
    f.stage.handle(f.prompt(1));
    ASSERT_TRUE(f.kit.press);
    // Screen 1 is ready first. Click-through changes for that window alone, while Escape and the
    // pointer belong to the whole stage and switch at the first ready page, whichever it is.
    f.call(1, 1, "stage.ready");
    EXPECT_EQ(f.replies(1), std::vector<std::string>{R"(window.__reply(1,{"ok":{}}))"});
    EXPECT_TRUE(f.kit.windows[0]->click_through);
    EXPECT_FALSE(f.kit.windows[1]->click_through) << "a ready page takes clicks";
    EXPECT_TRUE(f.kit.escape_on);
    EXPECT_TRUE(f.kit.hidden);
    f.call(0, 2, "stage.ready");
    EXPECT_EQ(f.kit.hides, 1) << "the pointer hides once";
    EXPECT_EQ(f.kit.escape_switches, std::vector<bool>{true});

    f.kit.press();  // the stop key, held: two presses reach the loop
    f.kit.press();
    ASSERT_EQ(f.posted.size(), 2u);
    // The key handler only posts, so both presses are queued before the stage sees either. The
    // first ends it; the second finds it closed and must not add another result.
    for (auto& m : f.posted) {
        f.stage.handle(std::move(m));
    }
    EXPECT_EQ(f.reports, (std::vector<std::string>{
                             R"(stage.accept {"id":1})",
                             R"(stage.result {"id":1,"outcome":"closed","answer":null})"}));
    EXPECT_FALSE(f.kit.hidden) << "a stage ending with the pointer hidden shows it";
    EXPECT_FALSE(f.kit.escape_on);
    EXPECT_FALSE(f.kit.stop_registered);
    EXPECT_EQ(f.kit.activated, std::vector<std::uint64_t>{4242});
}

TEST(StageKeys, HeldReleasesThePointerForTheRestOfTheStage) {
    StageFixture f;
    f.stage.handle(f.prompt(1));
    f.call(0, 1, "stage.ready");
    f.call(0, 2, "stage.held");
    EXPECT_FALSE(f.kit.hidden);
    // Once the page has reported `stage.held`, a later ready must not hide the pointer again, and
    // the end must not show it a second time: one hide and one show in all.
    f.call(0, 3, "stage.ready");
    EXPECT_EQ(f.kit.hides, 1);
    f.stage.end(StageEnd::closed());
    EXPECT_EQ(f.kit.shows, 1);
}

TEST(StageKeys, ATakenStopKeyIsReportedAndTheStageStillOpens) {
    StageFixture f;
    f.kit.stop_taken = true;
    // With no application in front at opening there is nothing to give the focus back to, so
    // `activated` stays empty at the end.
    f.kit.front.reset();
    f.stage.handle(f.prompt(1));
    EXPECT_TRUE(f.stage.is_open());
    EXPECT_EQ(f.err.str(), "norvo-app: stage hotkey: the key is taken by another application\n");
    f.call(0, 1, "stage.ready");
    EXPECT_TRUE(f.kit.escape_switches.empty()) << "no keys, no Escape";
    f.stage.end(StageEnd::closed());
    EXPECT_TRUE(f.kit.activated.empty());
}

}  // namespace
}  // namespace norvo_app_stage

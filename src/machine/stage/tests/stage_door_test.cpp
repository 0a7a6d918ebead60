#include "machine/stage/stage_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace norvo_machine::stage {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using norvo_tools::ErrorCode;
using norvo_tools::stage::StageOutcome;

using ShowResult = std::expected<Shown, norvo_tools::ToolError>;

struct Event {
    std::string name;
    std::string data;
};

class StageDoorTest : public ::testing::Test {
protected:
    net::io_context io_;
    // Short bounds, because the tests without an accept or a result really wait them out.
    StageDoor door_{Bounds{.accept = 20ms, .result = 20ms}};
    std::vector<Event> events_;
    // What the app does when a stage is shown, run on the io_context after the event.
    std::function<void(std::uint64_t id)> app_;
    net::cancellation_signal cancel_;

    void SetUp() override {
        door_.attach([this](std::string_view name, json::object data) {
            events_.push_back({std::string(name), json::serialize(data)});
            if (name == "stage.show" && app_) {
                auto id = data.at("id").as_uint64();
                // Posting lets the sink return to the door first, so the app's reply does not call
                // back into the door from inside its own publishing.
                net::post(io_, [this, id] { app_(id); });
            }
        });
        // The door refuses every call while no viewer is counted, so the fixture starts with one.
        door_.add_viewer();
    }

    // Spawns the call with `cancel_` bound to it and runs the loop to its end, by which time the
    // completion handler has filled `out`. The restart matters for a second call in the same test:
    // a context that ran out of work stays stopped, its next `run` would return at once, and `out`
    // would be read while empty.
    ShowResult show(std::optional<std::vector<norvo_tools::stage::StageOption>> options = {}) {
        std::optional<ShowResult> out;
        net::co_spawn(
            io_, door_.show("Look", std::nullopt, std::move(options), json::value("agent")),
            net::bind_cancellation_slot(cancel_.slot(), [&](std::exception_ptr e, ShowResult r) {
                if (e) {
                    // Thrown from a handler, the exception leaves through `io_.run()` and fails
                    // the test that called `show`.
                    std::rethrow_exception(e);
                }
                out = std::move(r);
            }));
        io_.run();
        io_.restart();
        return std::move(*out);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto const& e : events_) {
            out.push_back(e.name);
        }
        return out;
    }
};

TEST_F(StageDoorTest, AnAnsweredStageGivesTheAnswerAndNoCancel) {
    app_ = [this](std::uint64_t id) {
        ASSERT_TRUE(door_.accept(json::object{{"id", id}}));
        ASSERT_TRUE(
            door_.result(json::object{{"id", id}, {"outcome", "answered"}, {"answer", "b"}}));
    };
    auto r = show(std::vector<norvo_tools::stage::StageOption>{{"a", "A"}, {"b", "B"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Shown{StageOutcome::answered, "b"}));
    EXPECT_EQ(names(), std::vector<std::string>{"stage.show"});
    // The text is compared as serialized, so the order of the keys counts as well as their values.
    // The id is 1 because each test has a fresh door.
    EXPECT_EQ(events_[0].data,
              R"({"caller":"agent","hold_secs":45,"id":1,"options":[{"id":"a","label":"A"},)"
              R"({"id":"b","label":"B"}],"question":null,"text":"Look"})");
}

TEST_F(StageDoorTest, WithoutAViewerNothingIsShown) {
    door_.remove_viewer();
    auto r = show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::unknown_tool);
    EXPECT_EQ(r.error().message, "this machine shows no stage: its desktop app is not running");
    // The refusal comes before anything is published, so there is no cancel to send either.
    EXPECT_TRUE(events_.empty());
}

// With no `app_` set, the accept bound of 20 ms runs out. The caller gets the same code as with no
// viewer, but here the stage was already published and has to be taken back.
TEST_F(StageDoorTest, AnAppThatNeverAcceptsIsNoStageAndTheStageIsCancelled) {
    auto r = show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::unknown_tool);
    EXPECT_EQ(names(), (std::vector<std::string>{"stage.show", "stage.cancel"}));
    EXPECT_EQ(events_[1].data, R"({"id":1})");
}

TEST_F(StageDoorTest, AnAcceptedStageWithoutAResultTimesOutAndIsCancelled) {
    app_ = [this](std::uint64_t id) { door_.accept(json::object{{"id", id}}); };
    auto r = show();
    ASSERT_TRUE(r);
    // Once accepted, a missing result is an outcome and not an error: the call succeeds with
    // `timeout` and no answer.
    EXPECT_EQ(*r, (Shown{StageOutcome::timeout, std::nullopt}));
    EXPECT_EQ(names(), (std::vector<std::string>{"stage.show", "stage.cancel"}));
    // The late result finds no call.
    auto late = door_.result(json::object{{"id", 1}, {"outcome", "closed"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "no call waits for stage 1");
}

// A result alone does not suppress the cancel: `timeout` sent by the app is followed by
// "stage.cancel", while `answered` is not.
TEST_F(StageDoorTest, TheAppsOwnTimeoutStillCancelsTheStage) {
    app_ = [this](std::uint64_t id) {
        door_.accept(json::object{{"id", id}});
        door_.result(json::object{{"id", id}, {"outcome", "timeout"}});
    };
    auto r = show();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, StageOutcome::timeout);
    EXPECT_EQ(names(), (std::vector<std::string>{"stage.show", "stage.cancel"}));
}

TEST_F(StageDoorTest, ACancelledCallStopsAndCancelsTheStage) {
    app_ = [this](std::uint64_t id) {
        door_.accept(json::object{{"id", id}});
        // Terminal is the type that a coroutine started with `co_spawn` reacts to by default; a
        // weaker one would be filtered out.
        cancel_.emit(net::cancellation_type::terminal);
    };
    auto r = show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::cancelled);
    EXPECT_EQ(r.error().message, "the stage call was stopped");
    EXPECT_EQ(names(), (std::vector<std::string>{"stage.show", "stage.cancel"}));
}

TEST_F(StageDoorTest, ASecondStageWhileOneIsUpIsBusyAndNumbersKeepCounting) {
    std::optional<ShowResult> second;
    app_ = [this, &second](std::uint64_t id) {
        net::co_spawn(io_, door_.show("Other", std::nullopt, std::nullopt, json::value(nullptr)),
                      [&second](std::exception_ptr, ShowResult r) { second = std::move(r); });
        // The replies are posted after the second call is spawned, so that call runs while the
        // first still holds the stage. Answering directly here could end the first stage too early
        // for the second to find it busy.
        net::post(io_, [this, id] {
            door_.accept(json::object{{"id", id}});
            door_.result(json::object{{"id", id}, {"outcome", "closed"}});
        });
    };
    auto first = show();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, StageOutcome::closed);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().code, ErrorCode::busy);
    EXPECT_EQ(second->error().message, "the stage is already up for another call");
    // Without an app the third call gets no accept, so its last event is a cancel that carries its
    // number.
    app_ = nullptr;
    show();
    EXPECT_EQ(events_.back().data, R"({"id":3})");  // stage 2 went to the refused call
}

TEST_F(StageDoorTest, RefusesArgumentsItCannotRead) {
    struct Case {
        std::string args, message;
        ErrorCode code;
    };

    // The first two ids fail while being read, as a string and as a negative number. The third is
    // readable and fails only at the lookup, hence the other code.
    for (auto const& c :
         std::vector<Case>{{R"({"id":"1"})", "`id` is the stage's number", ErrorCode::bad_args},
                           {R"({"id":-1})", "`id` is the stage's number", ErrorCode::bad_args},
                           {R"({"id":7})", "no call waits for stage 7", ErrorCode::not_found}}) {
        SCOPED_TRACE(c.args);
        auto r = door_.accept(json::parse(c.args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // No call waits for stage 1 here, yet the error is bad_args: the fields are checked before the
    // stage is looked up.
    auto missing = door_.result(json::parse(R"({"id":1})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::bad_args);
    EXPECT_EQ(missing.error().message, "missing field `outcome`");
    // A numeric answer is refused as well, not turned into text.
    auto wrong = door_.result(json::parse(R"({"id":1,"outcome":"answered","answer":5})"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::bad_args);
}

}  // namespace
}  // namespace norvo_machine::stage

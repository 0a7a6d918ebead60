/*
 * Feeds page messages to parse() and to Intake, and checks the scripts and window events that come
 * out at a recording proxy. A call is parsed, then either answered on the calling thread or given
 * to a worker, and its reply returns as a window.__reply script with the same id. Tests pass their
 * own function for starting workers to prove that none is used or to make starting fail; the busy
 * test uses the default one and holds its workers on a condition variable. What an Intake refers
 * to is declared before it, so it outlives the Intake.
 */
#include "app/host/intake.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/host/tests/support/recording_proxy.hpp"

namespace norvo_app_host::ipc {
namespace {

using norvo_local_api::Call;
using norvo_local_api::Reply;
using testing::RecordingProxy;

TEST(PageParse, RpcIdsThatAreNotPlainUnsignedIntegersAreIgnored) {
    // Each is close to a valid id: "-0" equals 0 as a number, "1e2" is a whole number in another
    // notation, and the last is 2^64, one more than 64 bits hold.
    for (std::string_view id : {"-1", "-0", "1.5", "1e2", "\"3\"", "18446744073709551616"}) {
        auto text =
            std::string(R"({"kind":"rpc","method":"app.status","id":)") + std::string(id) + "}";
        EXPECT_TRUE(std::holds_alternative<page::Ignored>(parse(text))) << id;
    }
    // A call without a method is ignored too, even though its id could be answered.
    EXPECT_TRUE(std::holds_alternative<page::Ignored>(parse(R"({"kind":"rpc","id":3})")));
    auto max = parse(R"({"kind":"rpc","id":18446744073709551615,"method":"x"})");
    ASSERT_TRUE(std::holds_alternative<page::Rpc>(max));
    EXPECT_EQ(std::get<page::Rpc>(max).id, 18446744073709551615ull);
    // A "-0" inside params or under another key does not hide a real 0.
    auto zero = parse(R"({"kind":"rpc","params":{"id":-0},"x":"\"id\":-0","id":0,"method":"m"})");
    ASSERT_TRUE(std::holds_alternative<page::Rpc>(zero));
    EXPECT_EQ(std::get<page::Rpc>(zero).id, 0u);
}

TEST(PageParse, OtherKinds) {
    EXPECT_TRUE(std::holds_alternative<page::Ignored>(parse("[1]")));
    EXPECT_TRUE(std::holds_alternative<page::Ignored>(parse("not json")));
    EXPECT_TRUE(std::holds_alternative<page::Drag>(parse(R"({"kind":"drag"})")));
    // No width is given, so 440 is the default.
    auto expand = parse(R"({"kind":"window_resize","mode":"expand"})");
    ASSERT_TRUE(std::holds_alternative<page::WindowResize>(expand));
    EXPECT_EQ(std::get<page::WindowResize>(expand).dock_width, 440);
    // The width is accepted as dockWidth here and as dock_width in the resize test further down.
    auto camel = parse(R"({"kind":"window_resize","mode":"restore","dockWidth":500})");
    ASSERT_TRUE(std::holds_alternative<page::WindowResize>(camel));
    EXPECT_TRUE(std::get<page::WindowResize>(camel).restore);
    EXPECT_EQ(std::get<page::WindowResize>(camel).dock_width, 500);
    EXPECT_TRUE(
        std::holds_alternative<page::Ignored>(parse(R"({"kind":"window_resize","mode":"wide"})")));
    // A repeated key keeps its last value.
    auto last = parse(R"({"kind":"log","text":"a","text":"b"})");
    ASSERT_TRUE(std::holds_alternative<page::Log>(last));
    EXPECT_EQ(std::get<page::Log>(last).text, "b");
}

// Declared first in each test, so the log and the proxy are still there when the Intake is
// destroyed.
struct Fixture {
    std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
    std::ostringstream log;
    std::atomic<int> dispatched{0};
};

TEST(Intake, QuitRepliesThenQuitsOnTheCallingThread) {
    Fixture f;
    auto main_id = std::this_thread::get_id();
    std::thread::id ran_on;
    // The dispatcher notes its thread, and the function for starting workers fails the test, so
    // the call has to run inside handle().
    Intake intake(
        f.proxy,
        [&](Call) {
            ran_on = std::this_thread::get_id();
            return Reply::empty();
        },
        f.log,
        [](std::function<void()>) -> bool {
            ADD_FAILURE() << "no thread for quit";
            return false;
        });
    intake.handle(R"({"kind":"rpc","id":3,"method":"app.quit"})");
    auto events = f.proxy->events();
    // Order matters: the reply has to go out before the quit, or the page might never get it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::Script>(events[0]).text, R"(window.__reply(3,{"ok":{}}))");
    EXPECT_TRUE(std::holds_alternative<ev::Quit>(events[1]));
    EXPECT_EQ(ran_on, main_id);
}

TEST(Intake, UnknownMethodIsAnsweredAtOnceWithoutAThread) {
    Fixture f;
    // The dispatcher would answer ok, so the error reply below shows that the call never reached
    // it.
    Intake intake(
        f.proxy, [](Call) { return Reply::empty(); }, f.log,
        [](std::function<void()>) -> bool {
            ADD_FAILURE() << "no thread for an unknown method";
            return false;
        });
    intake.handle(R"({"kind":"rpc","id":9,"method":"nope"})");
    EXPECT_EQ(
        f.proxy->scripts(),
        std::vector<std::string>{
            R"(window.__reply(9,{"err":{"code":"unknown_method","message":"no call named nope"}}))"});
    // The id can't be parsed, so there is nothing to address a reply to, and the event count stays
    // at 1.
    intake.handle(R"({"kind":"rpc","id":-1,"method":"nope"})");
    EXPECT_EQ(f.proxy->events().size(), 1u);
}

TEST(Intake, LogDragAndResizeGoStraightOn) {
    Fixture f;
    Intake intake(
        f.proxy, [](Call) { return Reply::empty(); }, f.log);
    intake.handle(R"({"kind":"log","text":"hello"})");
    // A log message without text still writes its line, with nothing after the prefix.
    intake.handle(R"({"kind":"log"})");
    intake.handle(R"({"kind":"drag"})");
    intake.handle(R"({"kind":"window_resize","mode":"expand","dock_width":360.5})");
    EXPECT_EQ(f.log.str(), "JS hello\nJS \n");
    auto events = f.proxy->events();
    // Four messages give two events, because the log lines go to the stream and not to the proxy.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Drag>(events[0]));
    EXPECT_EQ(std::get<ev::DockResize>(events[1]).dock_width, 360.5);
}

TEST(Intake, TheCallOverTheLimitGetsTheBusyReply) {
    Fixture f;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // No function for starting workers is passed, so calls run on real threads and each one holds
    // its slot until release is set.
    Intake intake(
        f.proxy,
        [&](Call) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            return Reply::empty();
        },
        f.log);
    // Calls 1 to 32 take the slots and block in the dispatcher, leaving none for call 33.
    for (int id = 1; id <= 33; ++id) {
        intake.handle(R"({"kind":"rpc","method":"app.status","id":)" + std::to_string(id) + "}");
    }
    // The 33rd is refused at once; the others hang on the peer.
    auto first = f.proxy->wait_for(1);
    EXPECT_EQ(
        std::get<ev::Script>(first[0]).text,
        R"(window.__reply(33,{"err":{"code":"failed","message":"the app is busy with other calls: try again"}}))");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The refusal and the 32 released calls, which may answer in any order.
    auto all = f.proxy->wait_for(33);
    EXPECT_EQ(all.size(), 33u);
    // A slot frees once its worker has answered.
    while (intake.running() != 0) {
        std::this_thread::yield();
    }
    intake.handle(R"({"kind":"rpc","method":"app.status","id":34})");
    auto after = f.proxy->wait_for(34);
    // Index 33 is the 34th event, the answer to the call sent once the slots were free.
    EXPECT_EQ(std::get<ev::Script>(after[33]).text, R"(window.__reply(34,{"ok":{}}))");
}

TEST(Intake, AThreadThatCannotStartGetsTheBusyReply) {
    Fixture f;
    // Returning false says that no thread could be started. The call still gets its reply, and the
    // slot it took is given back, so running() is 0 again.
    Intake intake(
        f.proxy, [](Call) { return Reply::empty(); }, f.log,
        [](std::function<void()>) { return false; });
    intake.handle(R"({"kind":"rpc","method":"app.status","id":5})");
    ASSERT_EQ(f.proxy->scripts().size(), 1u);
    EXPECT_NE(f.proxy->scripts()[0].find("busy"), std::string::npos);
    EXPECT_EQ(intake.running(), 0u);
}

}  // namespace
}  // namespace norvo_app_host::ipc

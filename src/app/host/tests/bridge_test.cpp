/*
 * Tests the app's end of the control socket: `down` turns I/O errors into sentences for people,
 * Control makes numbered calls, and `watch` follows events and reports when the line is lost or
 * back. A FakePeer on a socket in a temporary folder plays the service, answering by a script and
 * recording each request with its connection number. The tests judge by that record as much as by
 * the returned value, since reconnects and repeated requests show only there. Timeouts and watch
 * intervals are passed in short, so that waiting paths finish quickly.
 */
#include "app/host/bridge.hpp"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

#include "app/host/tests/support/fake_peer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/thread_sleeps.hpp"

namespace norvo_app_host::bridge {
namespace {

namespace json = boost::json;
using norvo_base::testing::sleeps_of;
using norvo_base::testing::sleeps_soon;
using norvo_base::testing::slept_again;
using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;
using testing::Act;
using testing::FakePeer;
using testing::Seen;

std::string sock(norvo_base::testing::TempDir const& dir) { return (dir / "c.sock").string(); }

// Gives the sentence of a Down error. A success or another kind of error gives a marker that
// matches no expected sentence, so the result can go straight into a comparison or a failure
// message.
std::string down_text(Result<json::value> const& r) {
    if (r || !std::holds_alternative<Down>(r.error().v)) {
        return "(not down)";
    }
    return std::get<Down>(r.error().v).text;
}

TEST(BridgeDown, SystemErrorsMapToTheSixSentences) {
    struct Case {
        IoError error;
        std::string_view text;
    };

    // The text is the same filler for each code, so the mapping can only go by the code.
    auto os = [](int code) { return IoError{IoErrorKind::os, "x", code}; };
    // Several causes share a sentence. A missing socket file (ENOENT) and a file nobody listens on
    // (ECONNREFUSED) both mean the service is not running. EAGAIN counts as a timeout because a
    // socket with a receive or send timeout reports it that way. EIO has no sentence of its own
    // and gets the general one.
    Case const cases[] = {
        {os(ENOENT), sentence::not_running},
        {os(ECONNREFUSED), sentence::not_running},
        {os(EACCES), sentence::not_allowed},
        {os(ECONNRESET), sentence::closed},
        {os(EPIPE), sentence::closed},
        {IoError::short_read(), sentence::closed},
        {os(EAGAIN), sentence::timed_out},
        {os(ETIMEDOUT), sentence::timed_out},
        {invalid(), sentence::unreadable},
        {norvo_ipc::too_big("json", 1, 0), sentence::unreadable},
        {os(EIO), sentence::unreachable},
        {IoError::write_zero(), sentence::unreachable},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(down(c.error).text, c.text) << c.error.text << " " << c.error.os_code;
    }
}

TEST(BridgeControl, HelloThenCallsNumberedOnOneConnection) {
    norvo_base::testing::TempDir dir;
    FakePeer peer(sock(dir), FakePeer::answer_ok);
    Control control(sock(dir));
    ASSERT_TRUE(control.call("config.get", json::object{}));
    ASSERT_TRUE(control.call("status.get", json::object{{"a", 1}}));
    auto seen = peer.seen();
    // Two calls make three requests, because Control sends a hello before its first call. The
    // hello takes id 1 and the calls take 2 and 3, all on connection 1.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].request.at("op"), "hello");
    EXPECT_EQ(seen[0].request.at("id"), 1);
    EXPECT_EQ(seen[0].request.at("args"), (json::object{{"client", "norvo-app"}, {"protocol", 1}}));
    EXPECT_EQ(seen[1].request.at("id"), 2);
    EXPECT_EQ(seen[2].request.at("id"), 3);
    EXPECT_EQ(seen[2].request.at("args"), (json::object{{"a", 1}}));
    EXPECT_EQ(seen[2].connection, 1);
}

TEST(BridgeControl, ReconnectsSilentlyAfterTheServiceRestarted) {
    norvo_base::testing::TempDir dir;
    FakePeer peer(sock(dir), [](Seen const& s) {
        Act a = FakePeer::answer_ok(s);
        // The first connection ends after its first call, as a restarting service would.
        a.close_after = s.connection == 1 && s.request.at("id") == 2;
        return a;
    });
    Control control(sock(dir));
    ASSERT_TRUE(control.call("config.get", json::object{}));
    // The old connection has ended by now. Control must open a new one, greet again and send the
    // call there without the caller seeing an error.
    auto again = control.call("config.get", json::object{});
    ASSERT_TRUE(again) << down_text(again);
    auto seen = peer.seen();
    // Hello and call on connection 1, then hello and call on connection 2.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].connection, 2);
    EXPECT_EQ(seen[2].request.at("op"), "hello");
    EXPECT_EQ(seen[3].request.at("id"), 2);
}

TEST(BridgeControl, NoServiceGivesTheNotRunningSentence) {
    norvo_base::testing::TempDir dir;
    Control control(sock(dir));
    // No peer was created, so the socket file does not exist and connecting fails.
    auto r = control.call("config.get", json::object{});
    EXPECT_EQ(down_text(r), sentence::not_running);
    EXPECT_EQ(std::move(r).error().to_ipc_error().code, norvo_local_api::IpcCode::machine_down);
}

TEST(BridgeControl, ALateAnswerIsSentOnceAndTheConnectionDropped) {
    norvo_base::testing::TempDir dir;
    FakePeer peer(sock(dir), [](Seen const& s) {
        Act a = FakePeer::answer_ok(s);
        if (s.request.at("op") == "slow") {
            a.delay = std::chrono::milliseconds(400);
        }
        return a;
    });
    // The answer takes 400 ms and the receive limit is 100 ms, so the call gives up while its
    // answer is still to come.
    Control control(sock(dir), Timeouts{std::chrono::milliseconds(100), std::chrono::seconds(5)});
    auto r = control.call("slow", json::object{});
    EXPECT_EQ(down_text(r), sentence::timed_out);
    // The peer serves one connection at a time: let it finish the slow one.
    peer.wait_closed(1);
    // This call must use a new connection. On the old one the late answer to `slow` could still
    // arrive ahead of its own.
    ASSERT_TRUE(control.call("config.get", json::object{}));
    std::size_t slow = 0;
    for (auto const& s : peer.seen()) {
        slow += s.request.at("op") == "slow";
    }
    // A request that timed out may already have been carried out by the service, so it is not sent
    // again.
    EXPECT_EQ(slow, 1u);
    EXPECT_EQ(peer.seen().back().connection, 2);
    EXPECT_EQ(peer.seen().back().request.at("id"), 2);
}

TEST(BridgeControl, AChallengeWaitsForThePersonLongerThanOtherCalls) {
    norvo_base::testing::TempDir dir;
    FakePeer peer(sock(dir), [](Seen const& s) {
        Act a = FakePeer::answer_ok(s);
        if (s.request.at("op") == "presence.challenge") {
            a.delay = std::chrono::milliseconds(400);
        }
        return a;
    });
    // The delay is again 400 ms against a receive limit of 100 ms, but a presence.challenge is
    // given the 30 s presence limit, so its answer is still awaited.
    Control control(sock(dir), Timeouts{.receive = std::chrono::milliseconds(100),
                                        .send = std::chrono::seconds(5),
                                        .presence = std::chrono::seconds(30)});
    auto r = control.call("presence.challenge", json::object{});
    EXPECT_TRUE(r) << down_text(r);
    // The hello and one challenge: the long wait caused no second request.
    EXPECT_EQ(peer.seen().size(), 2u);
}

TEST(BridgeControl, ACallWaitingForItsAnswerIsNotWokenByTheServiceTakingTheRequest) {
    // The kernel wakes whoever sleeps on a Unix socket each time its peer takes bytes that
    // socket sent: a call asleep in read(2) would wake for nothing as the service takes its
    // request, and the service would pay for waking it.
    norvo_base::testing::TempDir dir;
    // The id of the test's own thread, which makes the call and sleeps in it. The callbacks below
    // read it while that thread is blocked, so they run on another thread, and the shared values
    // are atomic.
    std::atomic<pid_t> const caller{::gettid()};
    // -1 means the caller was not seen asleep, so no count was taken.
    std::atomic<long> before{-1};
    std::atomic<int> woken{-1};  // unknown, then 0 or 1
    FakePeer peer(
        sock(dir),
        [&](Seen const& s) {
            if (s.request.at("op") == "config.get") {
                // Runs once the request has been taken but before it is answered. A caller that
                // has slept again since the count was saved must have been woken in between.
                woken = slept_again(caller, before) ? 1 : 0;
            }
            return FakePeer::answer_ok(s);
        },
        [&](std::size_t n) {
            // The hello is request 0; the call, 1, waits unread while its caller sleeps.
            if (n == 1 && sleeps_soon(caller)) {
                // The count is saved only once the caller is known to be asleep, otherwise its
                // first, expected sleep would look like a needless wake-up.
                before = sleeps_of(caller).times;
            }
        });
    Control control(sock(dir));
    ASSERT_TRUE(control.call("config.get", json::object{}));
    // Without this check the test could pass without having measured anything.
    ASSERT_NE(before, -1) << "the caller never slept waiting for the answer";
    EXPECT_EQ(woken, 0);
}

TEST(BridgeControl, AnswersAreMatchedAndRead) {
    norvo_base::testing::TempDir dir;
    FakePeer peer(sock(dir), [](Seen const& s) {
        auto id = s.request.at("id").as_int64();
        std::string op(s.request.at("op").as_string());
        if (op == "hello") {
            // The hello is the first request on the connection, so its id is known to be 1.
            return Act{{FakePeer::ok(1)}};
        }
        // As the first call after the hello this has id 2, so the foreign answer carries id 9 and
        // must be passed over. The answer under id 0 is accepted for the waiting call.
        if (op == "skip") {
            // An event and an answer to another id come first; then an answer under id 0.
            return Act{{R"({"event":"status","data":{}})", FakePeer::ok(id + 7, 5),
                        R"({"id":0,"ok":null})"}};
        }
        if (op == "both") {
            // When an answer has both members, `ok` wins and the call returns 1.
            return Act{{json::serialize(json::object{{"id", id}, {"ok", 1}, {"err", 2}})}};
        }
        if (op == "err") {
            return Act{{json::serialize(json::object{
                {"id", id}, {"err", {{"code", "paused"}, {"message", "Agents are paused."}}}})}};
        }
        if (op == "weird") {
            // A code this app does not know still makes a readable error, with the code `other`.
            return Act{{json::serialize(json::object{{"id", id}, {"err", {{"code", "nope"}}}})}};
        }
        if (op == "nocode") {
            // An error without a code cannot be read as one. It becomes `bad_answer`, with a
            // message that mentions the missing `code`.
            return Act{{json::serialize(json::object{{"id", id}, {"err", {{"message", "m"}}}})}};
        }
        // Any other op gets an answer with neither `ok` nor `err`.
        return Act{{json::serialize(json::object{{"id", id}})}};
    });
    Control control(sock(dir));
    auto skipped = control.call("skip", json::object{});
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->is_null());
    EXPECT_EQ(control.call("both", json::object{}).value(), 1);

    auto err = control.call("err", json::object{});
    ASSERT_FALSE(err);
    auto ipc = std::move(err).error().to_ipc_error();
    EXPECT_EQ(ipc.code, norvo_local_api::IpcCode::paused);
    EXPECT_EQ(ipc.message, "Agents are paused.");
    EXPECT_EQ(std::move(control.call("weird", json::object{})).error().to_ipc_error().code,
              norvo_local_api::IpcCode::other);
    auto nocode = std::move(control.call("nocode", json::object{})).error().to_ipc_error();
    EXPECT_EQ(nocode.code, norvo_local_api::IpcCode::bad_answer);
    EXPECT_NE(nocode.message.find("the machine answered with an error this app cannot read ("),
              std::string::npos);
    EXPECT_NE(nocode.message.find("code"), std::string::npos);

    auto neither = control.call("neither", json::object{});
    EXPECT_EQ(down_text(neither), sentence::unreadable);
    std::size_t tries = 0;
    for (auto const& s : peer.seen()) {
        tries += s.request.at("op") == "neither";
    }
    // An unreadable answer makes Control try once more, so the peer sees the op twice before the
    // caller gets the sentence. A timeout, by contrast, is not retried.
    EXPECT_EQ(tries, 2u);
}

// Gathers what `watch` reports on its thread while the test reads from its own. The mutex guards
// the vector on both sides.
struct Collected {
    std::mutex mutex;
    std::vector<json::value> values;

    void add(json::value const& v) {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }

    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<json::value> get() {
        std::lock_guard lock(mutex);
        return values;
    }

    // Polls through get(), which releases the lock between looks so that add() can get in.
    void wait_for(std::size_t n) {
        while (get().size() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST(BridgeWatch, OneLostWhileDownThenBackAndEvents) {
    norvo_base::testing::TempDir dir;
    Collected got;
    std::atomic<bool> stop{false};
    WatchTiming timing{std::chrono::milliseconds(50), std::chrono::milliseconds(5), 2};
    // `watch` does not return until `stop` is set, so it needs its own thread.
    std::thread t([&] {
        watch(
            sock(dir), {"status", "audit"}, stop, [&](json::value const& v) { got.add(v); },
            timing);
    });
    // No peer exists yet, so the first thing reported is the loss.
    got.wait_for(1);
    // Several failed cycles pass while down; they say nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::atomic<int> subscribed{0};
    // Takes up the path that `watch` has been trying, and one of its next attempts connects.
    FakePeer peer(sock(dir), [&](Seen const& s) {
        Act a = FakePeer::answer_ok(s);
        if (s.request.at("op") == "subscribe") {
            EXPECT_EQ(s.request.at("args"),
                      (json::object{{"topics", json::array{"status", "audit"}}}));
            // Sent after the answer to the subscription: first a real event, then an answer to an
            // id nobody is waiting for, which must not be reported.
            a.frames.push_back(R"({"event":"status","data":{"n":1}})");
            a.frames.push_back(R"({"id":9,"ok":{}})");
            subscribed.fetch_add(1);
        }
        return a;
    });
    got.wait_for(3);
    // Stopping and joining before the values are read means that nothing can be added during the
    // checks.
    stop.store(true);
    t.join();
    auto values = got.get();
    // Exactly three: repeated failures while down added no second line.lost, and the stray answer
    // was dropped.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], (json::object{{"event", "line.lost"}}));
    EXPECT_EQ(values[1], (json::object{{"event", "line.back"}}));
    EXPECT_EQ(values[2], (json::object{{"event", "status"}, {"data", {{"n", 1}}}}));
    // The watching connection gives its own client name, distinct from the `norvo-app` that
    // Control sends.
    EXPECT_EQ(peer.seen()[0].request.at("args").at("client"), "norvo-app-events");
}

TEST(BridgeWatch, AFirstSubscriptionSaysNothingAndALossIsReported) {
    norvo_base::testing::TempDir dir;
    auto peer = std::make_unique<FakePeer>(sock(dir), FakePeer::answer_ok);
    Collected got;
    std::atomic<bool> stop{false};
    WatchTiming timing{std::chrono::milliseconds(20), std::chrono::milliseconds(5), 2};
    std::thread t([&] {
        watch(
            sock(dir), {"status"}, stop, [&](json::value const& v) { got.add(v); }, timing);
    });
    // Two requests are the hello and the subscription. Waiting for both gives `watch` the chance
    // to say something before the test checks that it stayed silent.
    while (peer->seen().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(got.get().empty());
    // Ends the established line. This time there is something to lose, so it is reported once.
    peer->stop();
    got.wait_for(1);
    stop.store(true);
    t.join();
    ASSERT_EQ(got.get().size(), 1u);
    EXPECT_EQ(got.get()[0], (json::object{{"event", "line.lost"}}));
}

}  // namespace
}  // namespace norvo_app_host::bridge

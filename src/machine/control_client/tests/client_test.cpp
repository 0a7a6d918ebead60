/*
 * Tests the control client against two kinds of server. A TestServer on a socket path serves the
 * tests of connecting, subscribing, limits and load, while a thread playing back fixed frames over
 * a socket pair covers answers that are stray, malformed or cut off. The scripted server answers
 * the hello as id 1, so the call under test is request 2, and its frames carry ids chosen around
 * that number. The load tests read raw frames, since call() would hide a wrong id or queue an
 * event out of sight.
 */
#include "machine/control_client/client.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "ipc/frame.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control_socket/tests/support/test_server.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_machine::control_client {
namespace {

using control_socket::testing::TestServer;

// Sorts the keys, so that expected texts do not depend on the order in which the server wrote
// them.
std::string text_of(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

TEST(ClientTest, ConnectGreetsAndTheFirstCallIsIdTwo) {
    TestServer server;
    auto client = Client::connect(server.socket(), "norvo control");
    ASSERT_TRUE(client) << client.error().message();
    auto const& hello = client->greeting().as_object();
    EXPECT_EQ(text_of(hello.at("caps")), R"(["status","permissions","control","events","audit"])");
    EXPECT_EQ(hello.at("os"), "linux");
    EXPECT_EQ(text_of(hello.at("peer")), R"({"signed_app":false})");
    auto state = client->call("control.state", nullptr);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->as_object().at("paused"), false);
    // The hello was 1 and control.state 2. Nobody reads the answer to request 3, so the next call,
    // number 4, has to skip it to find its own.
    EXPECT_EQ(*client->send("control.state", nullptr), 3u);

    // Operation names are case-sensitive: `hello` exists, `Hello` does not.
    auto unknown = client->call("Hello", nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, CallErrorKind::tool);
    EXPECT_EQ(unknown.error().message(), "no control call Hello");
}

TEST(ClientTest, NothingListeningIsNotRunning) {
    norvo_base::testing::TempDir dir;
    auto missing = Client::connect(dir / "control.sock", "norvo control");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CallErrorKind::not_running);
    // A socket file whose server has gone.
    auto fd = norvo_platform::sys::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(fd);
    // Bound but never listening. Closing the descriptor leaves the file behind, so connecting is
    // refused, whereas the path above does not exist at all.
    ASSERT_TRUE(norvo_platform::sys::bind_unix(fd->get(), (dir / "stale.sock").native()));
    fd->reset();
    auto stale = Client::connect(dir / "stale.sock", "norvo control");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, CallErrorKind::not_running);
}

TEST(ClientTest, SubscribeWithoutTopicsGetsTheDefaults) {
    TestServer server;
    auto client = Client::connect(server.socket(), "norvo control");
    ASSERT_TRUE(client);
    auto topics = client->subscribe({});
    ASSERT_TRUE(topics);
    // The answer lists the topics that were chosen, which makes the defaults visible to the
    // client.
    EXPECT_EQ(text_of(*topics), R"({"topics":["status","permissions","control","audit"]})");
}

TEST(ClientTest, ARequestOverTheFrameLimitIsRefusedBeforeWriting) {
    TestServer server;
    auto client = Client::connect(server.socket(), "norvo control");
    ASSERT_TRUE(client);
    auto huge = client->call("control.state", boost::json::string(17 * 1024 * 1024, 'x'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, CallErrorKind::io);
    // The string alone is 17 * 1024 * 1024 = 17825792 bytes; the other 39 are its quotes and the
    // request around it.
    EXPECT_EQ(huge.error().message(), "json of 17825831 bytes is over the 16777216 byte limit");
    // Nothing was written: the connection still works.
    EXPECT_TRUE(client->call("control.state", nullptr));
}

TEST(ClientTest, TheSeventeenthClientIsToldTheServerIsBusy) {
    TestServer server;
    std::vector<Client> clients;
    for (int i = 0; i < 16; ++i) {
        auto c = Client::connect(server.socket(), "norvo control");
        ASSERT_TRUE(c);
        // Kept in the vector because a destroyed client would close its connection and free a
        // place for the seventeenth.
        clients.push_back(std::move(*c));
    }
    // connect() fails in its hello. The refusal is reported the same way whether the hello was
    // written first or the write failed and the refusal was read afterwards.
    auto busy = Client::connect(server.socket(), "norvo control");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, CallErrorKind::tool);
    EXPECT_EQ(busy.error().tool.code, norvo_tools::ErrorCode::busy);
    EXPECT_EQ(busy.error().message(), "too many control connections");
}

// A server scripted frame by frame over a socket pair.
class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = norvo_platform::sys::socketpair(AF_UNIX, SOCK_STREAM);
        ASSERT_TRUE(pair);
        server_fd = std::move(pair->second);
        client_stream.emplace(std::move(pair->first));
    }

    /// Answers hello, then after the next request writes `frames` and closes when asked.
    Client start(std::vector<std::string> frames, bool close_after = false) {
        // Takes a copy of `frames`, because start() returns while the thread is still waiting for
        // the second request.
        server = std::thread([this, frames, close_after] {
            norvo_ipc::FdReader in(server_fd.get());
            norvo_ipc::FdWriter out(server_fd.get());
            (void)norvo_ipc::read_frame(in);
            (void)norvo_ipc::write_frame(out, R"({"id":1,"ok":{"protocol":1}})");
            (void)norvo_ipc::read_frame(in);
            // Sent only after the request under test has been read, so call() finds them while it
            // waits, not the greeting.
            for (auto const& f : frames) {
                (void)norvo_ipc::write_frame(out, f);
            }
            // Shuts the connection down without closing the descriptor, which the fixture still
            // owns. The client sees the end of the stream.
            if (close_after) {
                ::shutdown(server_fd.get(), SHUT_RDWR);
            }
        });
        // greet() sets no time-outs itself, so a script whose frames do not end the call has to
        // close the stream, or the client would go on waiting.
        auto c = Client::greet(std::move(*client_stream), "test");
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    void TearDown() override {
        // A thread still joinable at its destruction would terminate the program. The client was a
        // local of the test body and is gone by now, so a thread still reading sees the end of the
        // stream and can be joined.
        if (server.joinable()) {
            server.join();
        }
    }

    norvo_platform::UniqueFd server_fd;
    std::optional<control_transport::BlockingStream> client_stream;
    std::thread server;
};

TEST_F(ScriptedTest, CallSkipsStrayFramesAndQueuesEvents) {
    // In order: an answer to the hello's id, one without an id, an array, an empty object, an
    // event, an id given as text, and at last the real answer.
    auto client = start({R"({"id":1,"ok":"old"})", R"({"ok":"no id"})", R"([2,"x"])", R"({})",
                         R"({"event":"status.changed","data":{"paused":false}})",
                         R"({"id":"2","ok":"id as text"})", R"({"id":2,"ok":null})"});
    auto r = client.call("control.state", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    // A null answer is still a success, not a missing one.
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(client.pending().size(), 1u);
    EXPECT_EQ(client.pending().front().event, "status.changed");
}

struct AnswerCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    std::string name;
    std::vector<std::string> frames;
    bool close_after;
    std::string expected;  // "ok:" value, or "kind:message"
};

class ScriptedAnswerTest : public ScriptedTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ScriptedAnswerTest, Reads) {
    auto client = start(GetParam().frames, GetParam().close_after);
    auto r = client.call("control.state", nullptr);
    std::string got;
    if (r) {
        got = "ok:" + text_of(*r);
    } else {
        // A tool error also shows its code, as in tool:denied:no; an I/O error shows its message
        // alone.
        got = std::string(r.error().kind == CallErrorKind::tool ? "tool:" : "io:") +
              (r.error().kind == CallErrorKind::tool
                   ? std::string(norvo_tools::text(r.error().tool.code)) + ":"
                   : "") +
              r.error().message();
    }
    EXPECT_EQ(got, GetParam().expected);
}

// ServerCloses is the one case that needs the shutdown, as it sends no frame that could end the
// call. The others end at their single frame: an answer with id 2 or 0, or an event that cannot be
// read.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedAnswerTest,
    ::testing::Values(
        AnswerCase{"OkWinsOverErr",
                   {R"({"id":2,"ok":1,"err":{"code":"failed","message":"m"}})"},
                   false,
                   "ok:1"},
        AnswerCase{"ToolError",
                   {R"({"id":2,"err":{"code":"denied","message":"no"}})"},
                   false,
                   "tool:denied:no"},
        AnswerCase{
            "ErrAsPlainString", {R"({"id":2,"err":"broken"})"}, false, "tool:failed:\"broken\""},
        AnswerCase{
            "NeitherOkNorErr", {R"({"id":2})"}, false, "io:an answer with neither ok nor err"},
        AnswerCase{"IdZeroAnswersAnything",
                   {R"({"id":0,"err":{"code":"busy","message":"too many control connections"}})"},
                   false,
                   "tool:busy:too many control connections"},
        AnswerCase{"ServerCloses", {}, true, "io:unexpected end of file"},
        AnswerCase{"BrokenEvent",
                   {R"({"event":5})"},
                   false,
                   "io:invalid type: integer `5`, expected a string"}),
    [](auto const& info) { return info.param.name; });

TEST(ClientLoadTest, SixtyFourThreadsGetTheirOwnAnswersPastTheConnectionLimit) {
    // Enough calls per thread that connections come and go while others are mid-stream; more
    // only adds time under the sanitizers.
    constexpr int calls_each = 300;
    TestServer server;
    std::atomic<int> mismatched{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
        threads.emplace_back([&] {
            std::optional<Client> client;
            // With 16 places for 64 threads, most are told at first that the server is busy and
            // try again. A place comes free when another thread's client is destroyed at the end
            // of its lambda. Any other error counts as a mismatch and ends the thread.
            while (!client) {
                auto c = Client::connect(server.socket(), "load");
                if (c) {
                    client.emplace(std::move(*c));
                } else if (c.error().kind != CallErrorKind::tool ||
                           c.error().tool.code != norvo_tools::ErrorCode::busy) {
                    ++mismatched;
                    return;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds{2});
                }
            }
            for (int i = 0; i < calls_each; ++i) {
                // Uses send() and read_raw() because call() would silently skip an answer meant
                // for someone else. Nothing is subscribed here, so the very next frame has to be
                // the answer.
                auto id = client->send("status.get", nullptr);
                auto frame = client->read_raw();
                if (!id || !frame || !*frame ||
                    (*frame)->as_object().at("id") != static_cast<std::uint64_t>(*id) ||
                    !(*frame)->as_object().contains("ok")) {
                    ++mismatched;
                    return;
                }
                ++answered;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatched.load(), 0);
    // 64 * 300 = 19200 answers. A thread that gives up early leaves this short as well as raising
    // the mismatch count.
    EXPECT_EQ(answered.load(), 64 * calls_each);
}

TEST(ClientLoadTest, ASubscriberGetsEveryEventOfPacedPausesInOrder) {
    TestServer server;
    auto subscriber = Client::connect(server.socket(), "watch");
    ASSERT_TRUE(subscriber);
    // Returns only once the server has answered, so the subscription is in force before the first
    // pause.
    ASSERT_TRUE(subscriber->subscribe({"control", "status"}));
    auto pauser = Client::connect(server.socket(), "pause");
    ASSERT_TRUE(pauser);
    std::vector<std::string> names;
    std::thread reader([&] {
        // Each of the 500 pauses gives two events, hence 1000. The early return on an error or a
        // closed stream keeps the join below from waiting for events that cannot come.
        while (names.size() < 1000) {
            auto frame = subscriber->read_raw();
            if (!frame || !*frame) {
                return;
            }
            names.emplace_back((*frame)->as_object().at("event").as_string());
        }
    });
    for (int i = 0; i < 500; ++i) {
        // Waiting for each answer is what paces the pauses. Pausing again while already paused
        // still has to produce both events.
        ASSERT_TRUE(pauser->call("control.pause", nullptr));
    }
    // `names` belongs to the reader thread until this join; only then may it be looked at here.
    reader.join();
    ASSERT_EQ(names.size(), 1000u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each pause announces control.changed first and status.changed second, so even positions
        // hold the one and odd positions the other. A lost or swapped event would break the
        // pattern from there on.
        ASSERT_EQ(names[i], i % 2 == 0 ? "control.changed" : "status.changed") << i;
    }
}

}  // namespace
}  // namespace norvo_machine::control_client

/*
 * Runs the control socket's server inside the test process and checks its wire behaviour from raw
 * client connections. A test starts a server, connects peers, usually greets with `hello`, then
 * sends frames and compares answers and events, often byte for byte, so key order and wording
 * count. Several tests also reach past the socket into the server's control to emit events, hold a
 * request open or change state, and then watch what the peers receive. Order matters: calls are
 * served only after the greeting, and objects a server's callbacks refer to are declared before
 * that server.
 */
#include "machine/control_socket/server.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "support/raw_peer.hpp"
#include "support/test_server.hpp"

namespace norvo_machine::control_socket {
namespace {

using testing::RawPeer;
using testing::TestServer;

// Gives a parsed value one fixed text by writing it with sorted keys. The result can differ from
// the bytes on the wire: an answer sent as `{"id":3,"err":...}` comes out here with "err" before
// "id". Tests that care about the wire's own order compare the peer's raw text instead.
std::string text_of(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

// Throws when `v` is not an object or lacks the key, so a malformed answer ends the test instead
// of reading as a default. The reference points into `v`; a call on a temporary such as
// `peer.hello()` is good only until the end of that full expression.
boost::json::value const& member(boost::json::value const& v, std::string_view key) {
    return v.as_object().at(key);
}

// The default options name no app, so the mark must be false even though the mark itself is always
// part of this answer's expected text.
TEST(ServerTest, HelloGreetsWithFiveCapsLinuxAndThePeerMark) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    auto hello = peer.hello();
    EXPECT_EQ(member(hello, "id"), 1);
    auto const& ok = member(hello, "ok");
    EXPECT_EQ(text_of(member(ok, "caps")),
              R"(["status","permissions","control","events","audit"])");
    EXPECT_EQ(member(ok, "os"), "linux");
    EXPECT_EQ(text_of(member(ok, "peer")), R"({"signed_app":false})");
}

// Client and server share this process, so the executable behind the connection is the test binary
// itself. Resolving /proc/self/exe gives its real path, which makes this very process count as the
// app.
TEST(ServerTest, ThePeerThatRunsTheAppExecutableIsMarkedSigned) {
    ServeOptions options;
    options.app = std::filesystem::read_symlink("/proc/self/exe");
    TestServer server(options);
    auto peer = RawPeer::connect(server.socket());
    EXPECT_EQ(text_of(member(member(peer.hello(), "ok"), "peer")), R"({"signed_app":true})");
}

// A first frame that must be refused, with the exact bytes of the refusal. `name` becomes the
// test's suffix, so it may hold only letters, digits and underscores.
struct GreetCase {
    std::string name;
    std::string request;
    std::string answer;
};

class GreetingTest : public ::testing::TestWithParam<GreetCase> {};

// Sends the request as the connection's first frame, without a greeting, and compares the raw
// text. The check for the end comes after it: the refusal has to arrive whole before the server
// closes.
TEST_P(GreetingTest, RefusesAndCloses) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.send_frame(GetParam().request);
    EXPECT_EQ(peer.read_text(), GetParam().answer);
    EXPECT_TRUE(peer.at_end());
}

// The refusal carries the request's own id, 5 or 1. Only an integer counts as a protocol number: 2
// is named back as 2, while 1.0, "1" and absent args are all reported as "none" in the message and
// null in the details.
INSTANTIATE_TEST_SUITE_P(
    Greetings, GreetingTest,
    ::testing::Values(
        GreetCase{"NotHelloFirst", R"({"id":5,"op":"status.get"})",
                  R"({"id":5,"err":{"code":"bad_args","message":"say `hello` first: )"
                  R"({\"op\":\"hello\",\"args\":{\"client\":\"name\",\"protocol\":1}}"}})"},
        GreetCase{"ProtocolTwo", R"({"id":1,"op":"hello","args":{"protocol":2}})",
                  R"({"id":1,"err":{"code":"bad_args","message":"this norvo speaks control )"
                  R"(protocol 1, the client 2: update the older one","details":{)"
                  R"("client_protocol":2,"reason":"protocol_mismatch","server_protocol":1}}})"},
        GreetCase{"NoArgs", R"({"id":1,"op":"hello"})",
                  R"({"id":1,"err":{"code":"bad_args","message":"this norvo speaks control )"
                  R"(protocol 1, the client none: update the older one","details":{)"
                  R"("client_protocol":null,"reason":"protocol_mismatch","server_protocol":1}}})"},
        GreetCase{"FractionalOne", R"({"id":1,"op":"hello","args":{"protocol":1.0}})",
                  R"({"id":1,"err":{"code":"bad_args","message":"this norvo speaks control )"
                  R"(protocol 1, the client none: update the older one","details":{)"
                  R"("client_protocol":null,"reason":"protocol_mismatch","server_protocol":1}}})"},
        GreetCase{"StringOne", R"({"id":1,"op":"hello","args":{"protocol":"1"}})",
                  R"({"id":1,"err":{"code":"bad_args","message":"this norvo speaks control )"
                  R"(protocol 1, the client none: update the older one","details":{)"
                  R"("client_protocol":null,"reason":"protocol_mismatch","server_protocol":1}}})"}),
    [](auto const& info) { return info.param.name; });

// `send` is a function and not a text because some cases break the framing itself, with a length
// that has no JSON behind it or a stream that ends too early.
struct BadFrameCase {
    std::string name;
    std::function<void(RawPeer&)> send;
    std::string message;
};

class BadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

// The greeting comes first, so the refusal is due to the frame alone. The answer has id 0 even
// where an id could be read, as in the duplicate key case, whose first id is 2: a frame that fails
// to decode yields no request to answer.
TEST_P(BadFrameTest, AnswersIdZeroAndCloses) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    GetParam().send(peer);
    auto answer = peer.read();
    EXPECT_EQ(member(answer, "id"), 0);
    EXPECT_EQ(member(member(answer, "err"), "code"), "bad_args");
    EXPECT_EQ(std::string(member(member(answer, "err"), "message").as_string()),
              GetParam().message);
    EXPECT_TRUE(peer.at_end());
}

// The columns count bytes of the JSON from 1. `{"op":"control.state"}` is 22 bytes long and the
// missing id is noticed at its closing brace, column 22; in `{"id":2,"id":3,...` the second key's
// closing quote is byte 12. The length case announces 1048577, one more than the inclusive limit.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        // Only the head is sent: the server must answer without waiting for the JSON.
        BadFrameCase{"OverTheLimit", [](RawPeer& p) { p.send_length(1'048'577); },
                     "bad message: request of 1048577 bytes is over the 1048576 byte limit"},
        BadFrameCase{"WithAnAttachment",
                     [](RawPeer& p) { p.send_frame(R"({"id":2,"op":"control.state"})", 1); },
                     "bad message: the control socket takes no blob"},
        BadFrameCase{"MissingId", [](RawPeer& p) { p.send_frame(R"({"op":"control.state"})"); },
                     "bad message: missing field `id` at line 1 column 22"},
        BadFrameCase{"NotAnObject", [](RawPeer& p) { p.send_frame(R"("x")"); },
                     "bad message: invalid type: string \"x\", expected struct Request at line 1 "
                     "column 3"},
        BadFrameCase{"DuplicateKey",
                     [](RawPeer& p) { p.send_frame(R"({"id":2,"id":3,"op":"x"})"); },
                     "bad message: duplicate field `id` at line 1 column 12"},
        BadFrameCase{"CutShort",
                     [](RawPeer& p) {
                         // Announces 10 bytes but sends the 5 of `{"id"`. Closing only the write
                         // side ends the server's read with 5 bytes still owed, and leaves the
                         // peer able to receive the answer.
                         p.send_length(10);
                         p.send_bytes("{\"id\"");
                         p.close_write();
                     },
                     "bad message: failed to fill whole buffer"}),
    [](auto const& info) { return info.param.name; });

// The counterpart of the over-the-limit case: 1048576 bytes must pass, so changing the comparison
// from "over" to "at least" fails here. The bulk sits in `args`, which control.state accepts even
// as a string.
TEST(ServerTest, AFrameOfExactlyTheLimitIsRead) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    std::string head = R"({"id":2,"op":"control.state","args":")";
    std::string tail = R"("})";
    // The head takes 37 bytes and the tail 2, so 1048537 filler characters bring the JSON to
    // exactly 1048576. The size is computed from both parts and stays right if either is edited.
    std::string json = head + std::string(1'048'576 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(json.size(), 1'048'576u);
    peer.send_frame(json);
    auto answer = peer.read();
    EXPECT_EQ(member(answer, "id"), 2);
    EXPECT_TRUE(answer.as_object().contains("ok"));
}

// A request may be an array of id and op, and unknown keys in the object form are ignored. Op
// names are case-sensitive: "Hello" is looked up as an ordinary call and refused, and the
// connection goes on.
TEST(ServerTest, ArraysRequestsAndExtraKeysAreServedInOrder) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.send_frame(R"([2,"control.state"])");
    peer.send_frame(R"({"id":3,"op":"Hello","extra":true})");
    EXPECT_EQ(member(peer.read(), "id"), 2);
    auto unknown = peer.read();
    EXPECT_EQ(text_of(unknown),
              R"({"err":{"code":"unknown_tool","message":"no control call Hello"},"id":3})");
}

// The bytes of one frame without an attachment.
std::string frame_bytes(std::string_view json) {
    std::string out;
    // Writes the JSON's length as four bytes, highest first: 300 bytes become 00 00 01 2c. A
    // length above 32 bits would lose its upper part, far beyond any size used here.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((json.size() >> shift) & 0xff));
    }
    out += json;
    // Four zero bytes close a frame that has no attachment. Without them the reader would take the
    // start of the next frame as the end of this one, and frames sent back to back would fall out
    // of step.
    out.append(4, '\0');
    return out;
}

// The parameter is the size of the pieces in which the bytes are sent; 0 stands for everything in
// one send.
class PipelinedTest : public ::testing::TestWithParam<std::size_t> {};

// Sends ten requests as one run of bytes whose cuts fall anywhere, inside a length, a text or
// between frames, and expects the same ten answers in order. The pieces must not show in the
// result.
TEST_P(PipelinedTest, FramesSentTogetherOrInPiecesAreEachAnsweredInOrder) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    // Small frames around one larger than what the reader takes ahead at once.
    std::string bytes;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 2; id < 12; ++id) {
        // Id 6 gets 4096 + 1000 = 5096 padding characters, so its frame cannot fit into the
        // read-ahead. The others get as many as their id, which makes their sizes differ: 2 for id
        // 2, 11 for id 11.
        std::string padding(id == 6 ? ReadAhead::capacity + 1000 : id, 'p');
        bytes += frame_bytes(R"({"id":)" + std::to_string(id) +
                             R"(,"op":"control.state","args":")" + padding + R"("})");
        ids.push_back(id);
    }
    // The 0 is replaced by the full size; as a step it would keep the sending loop at the first
    // byte for ever.
    std::size_t const piece = GetParam() == 0 ? bytes.size() : GetParam();
    // Sends from a second thread so that answers are read while requests still go out. Sending it
    // all first would depend on the socket and the server's bounded queue holding everything
    // unread. The lambda works on this test's locals by reference, hence the join before they go
    // away.
    std::thread sender([&] {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            peer.send_bytes(std::string_view(bytes).substr(at, piece));
        }
    });
    for (auto id : ids) {
        auto answer = peer.read();
        EXPECT_EQ(member(answer, "id"), id);
        EXPECT_TRUE(answer.as_object().contains("ok"));
    }
    sender.join();
}

INSTANTIATE_TEST_SUITE_P(Pieces, PipelinedTest,
                         ::testing::Values(0, 1, 3, ReadAhead::capacity - 1,
                                           ReadAhead::capacity + 1),
                         [](auto const& info) {
                             // The suffix must be unique and alphanumeric; 4095 gives "By4095",
                             // and 0 gets a word of its own.
                             return info.param == 0 ? std::string("AllAtOnce")
                                                    : "By" + std::to_string(info.param);
                         });

// Moves the boundary between two frames byte by byte over the end of the read-ahead. A mistake in
// keeping or moving the leftover bytes would damage the second or third frame, which then gets a
// wrong answer or none.
TEST(ServerTest, AFrameThatEndsAtEachPlaceAroundTheReadAheadsEdgeIsFollowedWhole) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    auto state = [](std::uint64_t id, std::size_t padding) {
        return frame_bytes(R"({"id":)" + std::to_string(id) + R"(,"op":"control.state","args":")" +
                           std::string(padding, 'p') + R"("})");
    };
    // Size of a frame with a two-digit id and no padding, the base from which the padding below is
    // worked out. The ids in the loop have five digits, so a first frame is `first` + 3 bytes
    // long: 4087 bytes at the start and 4103 at the end, on both sides of the 4096.
    auto const bare = state(10, 0).size();
    // The first frame fills the read-ahead to within a few bytes of its end, so that the next
    // frame's head, text or end lies across it.
    for (std::size_t first = ReadAhead::capacity - 12; first <= ReadAhead::capacity + 4; ++first) {
        SCOPED_TRACE(first);
        // Steps of 10 keep the three ids of one round apart from those of the next: 40840 to
        // 40842, then 40850 to 40852. An answer left over from an earlier round would therefore be
        // noticed.
        std::uint64_t const id = 10 * first;
        // One send for the three frames, so the server can take the second frame's beginning along
        // with the end of the first.
        peer.send_bytes(state(id, first - bare) + state(id + 1, 3) + state(id + 2, 0));
        for (std::uint64_t n = id; n < id + 3; ++n) {
            EXPECT_EQ(member(peer.read(), "id"), n);
        }
    }
}

// Sixteen is the default of max_connections. Each peer is greeted before the next connects, which
// proves that it was admitted and holds its slot.
TEST(ServerTest, TheSeventeenthConnectionIsRefusedAsBusyUntilOneCloses) {
    TestServer server;
    std::vector<RawPeer> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(RawPeer::connect(server.socket()));
        ASSERT_TRUE(member(peers.back().hello(), "ok").is_object());
    }
    auto refused = RawPeer::connect(server.socket());
    // The refusal comes unasked, before this peer has sent anything, and has id 0 because it
    // answers no request.
    EXPECT_EQ(refused.read_text(),
              R"({"id":0,"err":{"code":"busy","message":"too many control connections"}})");
    EXPECT_TRUE(refused.at_end());

    // Ending the write side is a clean end of the stream for the server, which then closes its own
    // side. Waiting for that end is what makes the next connection's admission certain and not a
    // matter of timing.
    peers.front().close_write();
    ASSERT_TRUE(peers.front().at_end());
    // The closed connection's permit is back by the time its peer saw the end.
    auto next = RawPeer::connect(server.socket());
    EXPECT_TRUE(member(next.hello(), "ok").is_object());
}

// Shows that the bound runs until a whole request has arrived: a few bytes of one do not extend
// it. The bound is shortened to 300 ms to keep the test quick.
TEST(ServerTest, AConnectionWithoutAWholeRequestInTimeIsClosedAndItsSlotFreed) {
    ServeOptions options;
    options.first_request_bound = std::chrono::milliseconds{300};
    TestServer server(options);
    auto greeted = RawPeer::connect(server.socket());
    ASSERT_TRUE(member(greeted.hello(), "ok").is_object());

    struct Case {
        char const* name;
        std::function<void(RawPeer&)> send;
    };

    std::vector<Case> const cases{
        {"nothing", [](RawPeer&) {}},
        {"two bytes of a head", [](RawPeer& p) { p.send_bytes(std::string("\0\0", 2)); }},
        {"a head and half its text",
         [](RawPeer& p) {
             // Announces 40 bytes and sends 20 of them, so the server has a valid length and still
             // no request.
             p.send_length(40);
             p.send_bytes(R"({"id":1,"op":"hello")");
         }},
    };
    // Fifteen silent peers and the greeted one fill every slot.
    std::vector<RawPeer> silent;
    // With 15 peers and 3 cases each case occurs five times, and with the greeted peer all 16
    // slots are taken.
    for (int i = 0; i < 15; ++i) {
        silent.push_back(RawPeer::connect(server.socket()));
        cases[i % cases.size()].send(silent.back());
    }
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(cases[i % cases.size()].name);
        EXPECT_EQ(silent[i].read_text(),
                  R"({"id":0,"err":{"code":"bad_args","message":"bad message: no whole )"
                  R"(request came in time"}})");
        EXPECT_TRUE(silent[i].at_end());
    }
    // Their slots are free again, and a greeted connection stays however long it is quiet.
    auto next = RawPeer::connect(server.socket());
    EXPECT_TRUE(member(next.hello(), "ok").is_object());
    // The greeted peer connected before the silent ones, and those have just been closed for being
    // late, so its own 300 ms are over too. An answer here shows that the bound ends with the
    // first request.
    greeted.request(2, "control.state");
    EXPECT_TRUE(member(greeted.read(), "ok").is_object());
}

TEST(ServerTest, AChallengeAsksPolkitAboutTheConnectingProcessOfTheMarkedPeer) {
    ServeOptions serve;
    serve.app = std::filesystem::read_symlink("/proc/self/exe");
    // The callback below refers to `mutex` and `asked`, so both are declared before the server and
    // outlive it. The lock is there because the callback runs on the server's side while this
    // thread reads the list.
    std::mutex mutex;
    std::vector<presence::PolkitSubject> asked;
    control::ControlOptions options;
    options.presence = std::make_shared<presence::NoncePresence>(
        std::chrono::seconds{30}, presence::NoncePresence::Clock{},
        presence::NoncePresence::Random{},
        [&](presence::Subject const& s) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            // Records the subject and then declines, which ends the challenge without a person.
            // The declining text must reappear in brackets in the answer's message.
            asked.push_back(s.process);
            return std::unexpected(std::string("Not authorized."));
        });
    TestServer server(serve, options);
    auto peer = RawPeer::connect(server.socket());
    EXPECT_EQ(text_of(member(member(peer.hello(), "ok"), "peer")), R"({"signed_app":true})");
    peer.request(2, "presence.challenge", boost::json::object{});
    auto refused = peer.read();
    EXPECT_EQ(text_of(member(refused, "err")),
              R"({"code":"needs_presence","details":{"need":"presence","op":"presence.challenge",)"
              R"("presence":"not_confirmed"},"message":"a person at this computer must confirm )"
              R"x(with polkit's password prompt (Not authorized.)"})x");
    std::lock_guard lock(mutex);
    // Exactly one question per challenge: a second one would mean a second password prompt for the
    // same request.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pid, ::getpid());
    EXPECT_EQ(asked[0].uid, ::geteuid());
    // The start time is read independently for this process and compared with what was asked. A
    // pid can be reused by a later process; pid and start time together name one process.
    auto token = control_transport::token_of(::getpid());
    ASSERT_TRUE(token);
    EXPECT_EQ(asked[0].start_ticks, token->start_time);
}

// `args` is spliced into the frame as raw JSON text, so a case can also pass something that is no
// object, such as 5.
struct SubscribeCase {
    std::string name;
    std::string args;
    std::string answer;
};

class SubscribeTest : public ::testing::TestWithParam<SubscribeCase> {};

TEST_P(SubscribeTest, Answers) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.send_frame(R"({"id":2,"op":"subscribe","args":)" + GetParam().args + "}");
    EXPECT_EQ(peer.read_text(), GetParam().answer);
}

// Absent or null `topics`, or args that are no object, select four default topics; "stage" is not
// among them and has to be named. An empty list is a choice of its own and stays empty, duplicates
// are echoed as given, and one unknown name refuses the whole list.
INSTANTIATE_TEST_SUITE_P(
    Topics, SubscribeTest,
    ::testing::Values(
        SubscribeCase{"Empty", "{}",
                      R"({"id":2,"ok":{"topics":["status","permissions","control","audit"]}})"},
        SubscribeCase{"Null", R"({"topics":null})",
                      R"({"id":2,"ok":{"topics":["status","permissions","control","audit"]}})"},
        SubscribeCase{"NotAnObject", "5",
                      R"({"id":2,"ok":{"topics":["status","permissions","control","audit"]}})"},
        SubscribeCase{"Duplicates", R"({"topics":["stage","stage"]})",
                      R"({"id":2,"ok":{"topics":["stage","stage"]}})"},
        SubscribeCase{"None", R"({"topics":[]})", R"({"id":2,"ok":{"topics":[]}})"},
        SubscribeCase{"UnknownName", R"({"topics":["status","weather"]})",
                      R"({"id":2,"err":{"code":"bad_args","message":"topics are status, )"
                      R"(permissions, control, audit, stage"}})"},
        SubscribeCase{"NotAList", R"({"topics":"status"})",
                      R"({"id":2,"err":{"code":"bad_args","message":"`topics` is a list of )"
                      R"(names"}})"}),
    [](auto const& info) { return info.param.name; });

// Four events are emitted and two arrive. Both audit lines are dropped, the one held from before
// the subscription as well as the later one, since only "control" was asked for. `weather.report`
// belongs to no known topic and passes the filter.
TEST(ServerTest, EventsFollowTheTopicsAndTopiclessEventsReachEverySubscriber) {
    TestServer server;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    // Unsubscribed: events stay in the receiver and come after the subscription.
    server.control().emit("audit.line", 1);
    peer.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["control"]}})");
    peer.read_answer();
    server.control().emit("audit.line", 2);
    server.control().emit("weather.report", 3);
    server.control().emit("control.changed", 4);
    EXPECT_EQ(peer.read_text(), R"({"event":"weather.report","data":3})");
    EXPECT_EQ(peer.read_text(), R"({"event":"control.changed","data":4})");
}

TEST(ServerTest, PauseIsAnnouncedThenPublishedAndResumeNeedsPresence) {
    control::ControlOptions options;
    // A fixed clock makes the marker file's text predictable, down to the number at its end.
    options.wall_clock = [] { return std::uint64_t{1700000123}; };
    TestServer server({}, options);
    auto subscriber = RawPeer::connect(server.socket());
    subscriber.hello();
    subscriber.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["control","status"]}})");
    subscriber.read_answer();

    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.request(2, "control.pause");
    auto paused = peer.read();
    EXPECT_EQ(member(member(paused, "ok"), "paused"), true);

    // The subscriber sees the pause that another connection asked for, and in this order:
    // control.changed first, status.changed after it.
    EXPECT_EQ(subscriber.read_text(), R"({"event":"control.changed","data":{"paused":true}})");
    EXPECT_EQ(subscriber.read_text(),
              R"({"event":"status.changed","data":{"paused":true,"state":"connecting"}})");
    std::ifstream in(server.dir() / "control.pause");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "paused by control socket at 1700000123\n");

    // A refused resume must leave everything as it was, so the marker file is checked again after
    // the answer.
    peer.request(3, "control.resume");
    auto refused = peer.read();
    EXPECT_EQ(member(member(refused, "err"), "code"), "needs_presence");
    EXPECT_TRUE(std::filesystem::exists(server.dir() / "control.pause"));
}

TEST(ServerTest, StoppingSendsShutdownToEveryConnectionAndRemovesTheSocket) {
    TestServer server;
    auto greeted = RawPeer::connect(server.socket());
    greeted.hello();
    auto silent = RawPeer::connect(server.socket());
    silent.hello();
    auto fresh = RawPeer::connect(server.socket());
    // The connection task may still be starting; a request makes sure it runs.
    fresh.request(1, "status.get");
    fresh.read();
    server.stop();
    // `fresh` is left out on purpose: its first request was not `hello`, which is refused and
    // closes the connection, so it has no shutdown to wait for.
    for (auto* p : {&greeted, &silent}) {
        EXPECT_EQ(p->read_text(), R"({"event":"shutdown","data":{"reason":"stopping"}})");
        EXPECT_TRUE(p->at_end());
    }
    EXPECT_FALSE(std::filesystem::exists(server.socket()));
}

TEST(ServerTest, AConnectionGivenAHomeIsServedThereFromItsMarkToItsShutdown) {
    // The home is a context of its own thread: whatever it ran, the connection ran there.
    boost::asio::io_context home(1);
    // Keeps `run()` from returning while the home has nothing to do yet; without it the thread
    // could end before the connection is handed over.
    auto work = boost::asio::make_work_guard(home);
    std::size_t ran = 0;
    // `run()` returns the number of handlers it executed. `ran` is written by this thread and read
    // only after the join, so it needs no lock.
    std::thread thread([&] { ran = home.run(); });
    ServeOptions options;
    options.app = std::filesystem::read_symlink("/proc/self/exe");
    options.homes = [&home] { return boost::asio::any_io_executor(home.get_executor()); };
    {
        // The inner block ends the server and the peer while the home's thread still runs. Only
        // then is the guard released, so the home can finish what the connection left and outlives
        // its users.
        TestServer server(options);
        auto peer = RawPeer::connect(server.socket());
        EXPECT_EQ(text_of(member(member(peer.hello(), "ok"), "peer")), R"({"signed_app":true})");
        peer.request(2, "status.get");
        auto answer = peer.read();
        EXPECT_EQ(member(answer, "id"), 2);
        EXPECT_TRUE(answer.as_object().contains("ok"));
        server.stop();
        EXPECT_EQ(peer.read_text(), R"({"event":"shutdown","data":{"reason":"stopping"}})");
        EXPECT_TRUE(peer.at_end());
    }
    work.reset();
    thread.join();
    // The connection's answers would look the same on the server's own executor; only this count
    // shows that the home was used.
    EXPECT_GT(ran, 0u);
}

// A machine whose readings need no waiting: status.get is answered on the connection's thread,
// its text kept while nothing it is made of changes.
TEST(ServerTest, AStatusAnswerGivenAgainCarriesEachRequestsIdAndFollowsEveryChange) {
    control::ControlOptions options;
    auto profile = [] {
        config::PlatformProfile p;
        p.os = "linux";
        p.architecture = "x86_64";
        return p;
    };
    // Both ways of reading the profile return the same value, so an answer cannot differ by the
    // way it was made.
    options.profile = profile;
    options.profile_at_once = [profile] { return std::optional(profile()); };
    TestServer server({}, options);
    server.probes().at_once = true;
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    // Builds the status directly through the control, past the connection and its kept text.
    // Comparing an answer with this shows whether the kept text is stale. It is written with
    // sorted keys, so the comparison also requires the wire's status to have them sorted.
    auto built = [&] {
        auto r = server.run([&] { return server.control().status_get(); });
        EXPECT_TRUE(r);
        return r ? text_of(*r) : "";
    };
    // Returns the status alone by cutting the envelope off. For id 3 the head `{"id":3,"ok":` is
    // 13 characters, and one closing brace goes at the end. The head check also proves that a kept
    // text is sent under the new request's id.
    auto ask = [&](std::uint64_t id) {
        peer.request(id, "status.get");
        auto text = peer.read_text().value_or("");
        auto const head = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
        EXPECT_TRUE(text.starts_with(head)) << text;
        EXPECT_TRUE(text.ends_with("}")) << text;
        return text.substr(head.size(), text.size() - head.size() - 1);
    };
    // The first answer reads machine.json on the pool; the next ones are kept.
    (void)ask(2);
    auto kept = ask(3);
    EXPECT_EQ(ask(4), kept);
    EXPECT_EQ(kept, built());
    EXPECT_NE(kept.find(R"("paused":false)"), std::string::npos);

    // An empty file made by hand is enough to pause. No call tells the control about it, so the
    // next answer must notice the file itself before it reuses its text.
    std::ofstream(server.dir() / "control.pause").close();
    auto paused = ask(5);
    EXPECT_EQ(paused, built());
    EXPECT_NE(paused.find(R"({"action":"resume","kind":"paused"})"), std::string::npos);

    // The second kind of change: the link's state, set in memory. The marker file is still there,
    // so this status is both up and paused.
    server.control().link().set_state(status::Up{.contour = {}, .epoch = 9});
    auto up = ask(6);
    EXPECT_EQ(up, built());
    EXPECT_NE(up.find(R"("epoch":9)"), std::string::npos);

    // The third kind of change: what the probes report. A denied permission that is required must
    // show up as something to act on.
    server.probes().list["permissions"] = boost::json::array{boost::json::object{
        {"id", "screen"}, {"label", "Screen"}, {"need", "required"}, {"state", "denied"}}};
    auto denied = ask(7);
    EXPECT_EQ(denied, built());
    EXPECT_NE(denied.find(R"("kind":"permission")"), std::string::npos);
}

// The update check a connection asked for, once it has reached the control (within a minute).
template <class Loop>
std::optional<control::now::Reply> taken_request(Loop& loop) {
    std::optional<control::now::Reply> reply;
    // The reply is assigned inside the condition, so the loop stops at the first one taken. With a
    // pause of 1 ms between tries, 60000 tries last at least a minute; after that the result is
    // empty and the caller's assertion fails.
    for (int i = 0; i < 60000 && !(reply = loop->try_take()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return reply;
}

TEST(ServerTest, AReceiverThatFellBehindDuringARequestIsToldHowManyItMissed) {
    TestServer server;
    auto loop = server.control().update_requests();
    ASSERT_TRUE(loop);
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["audit"]}})");
    peer.read_answer();
    // While update.check waits, events pile up in the connection's receiver.
    peer.request(3, "update.check");
    // Taking the request proves that the connection is already waiting on it. Events emitted
    // earlier could still be delivered one by one, and the count below would vary.
    auto reply = taken_request(loop);
    ASSERT_TRUE(reply);
    for (int i = 1; i <= 300; ++i) {
        server.control().emit("audit.line", i);
    }
    (void)reply->send(boost::json::object{{"state", "current"}});
    EXPECT_EQ(member(peer.read(), "id"), 3);
    // Of 300 events the receiver kept the newest 256, so 300 - 256 = 44 were lost and the first
    // one delivered is number 45. The notice comes before the events that survived, and after the
    // answer.
    EXPECT_EQ(peer.read_text(), R"({"event":"events.lagged","data":{"missed":44}})");
    EXPECT_EQ(peer.read_text(), R"({"event":"audit.line","data":45})");
}

// An idle unsubscribed connection has its requests answered as they are read; a subscribed
// one has them answered by its loop between its events. Both give the same bytes.
TEST(ServerTest, AnswersReadOnAnIdleConnectionAreTheBytesOfAnswersTakenInTurns) {
    TestServer server;
    auto idle = RawPeer::connect(server.socket());
    idle.hello();
    auto subscribed = RawPeer::connect(server.socket());
    subscribed.hello();
    // An empty list still makes the connection a subscribed one, while the events that
    // control.pause raises are filtered out and cannot come between the answers.
    subscribed.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":[]}})");
    EXPECT_EQ(subscribed.read_text(), R"({"id":2,"ok":{"topics":[]}})");
    std::vector<std::string> const requests{
        R"({"id":3,"op":"status.get"})", R"({"id":4,"op":"control.state","args":{"extra":[1,2]}})",
        R"([5,"control.pause"])",        R"({"id":6,"op":"control.resume"})",
        R"({"id":7,"op":"Hello"})",      R"({"id":8,"op":"status.get","args":null})",
    };
    // Each request goes to both connections before the next one, so they see the same state. The
    // pause is therefore asked for twice, and the second, on a machine already paused, must answer
    // like the first.
    for (auto const& request : requests) {
        SCOPED_TRACE(request);
        idle.send_frame(request);
        auto fast = idle.read_text();
        subscribed.send_frame(request);
        auto turned = subscribed.read_text();
        // Checked before the texts are dereferenced; a closed connection gives no text.
        ASSERT_TRUE(fast && turned);
        EXPECT_EQ(*fast, *turned);
    }
}

// A request that waits is answered before what the connection does next: the requests behind
// it in their order, a subscription, then the events held back until it.
TEST(ServerTest, WhatFollowsAWaitingRequestOnAnIdleConnectionComesAfterItsAnswer) {
    TestServer server;
    auto loop = server.control().update_requests();
    ASSERT_TRUE(loop);
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.request(2, "update.check");
    // Once the request has been taken, what is sent from here on surely arrives behind it.
    auto reply = taken_request(loop);
    ASSERT_TRUE(reply);
    peer.request(3, "control.state");
    peer.send_frame(R"({"id":4,"op":"subscribe","args":{"topics":["audit"]}})");
    // Emitted before the subscription can be served, since that waits behind the open request. The
    // event must be held until then and not be dropped.
    server.control().emit("audit.line", 1);
    (void)reply->send(boost::json::object{{"state", "current"}});
    EXPECT_EQ(member(peer.read(), "id"), 2);
    EXPECT_EQ(member(peer.read(), "id"), 3);
    EXPECT_EQ(peer.read_text(), R"({"id":4,"ok":{"topics":["audit"]}})");
    EXPECT_EQ(peer.read_text(), R"({"event":"audit.line","data":1})");
}

// Stopping while an idle connection's request waits: the answer, then "shutdown", then the end.
TEST(ServerTest, StoppingDuringAWaitingRequestSendsItsAnswerBeforeShutdown) {
    TestServer server;
    auto loop = server.control().update_requests();
    ASSERT_TRUE(loop);
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.request(2, "update.check");
    auto reply = taken_request(loop);
    ASSERT_TRUE(reply);
    // Stops while the reply is still in this test's hands; it is sent only afterwards, so the
    // answer can only come from a connection that is already stopping.
    server.stop();
    (void)reply->send(boost::json::object{{"state", "current"}});
    EXPECT_EQ(member(peer.read(), "id"), 2);
    EXPECT_EQ(peer.read_text(), R"({"event":"shutdown","data":{"reason":"stopping"}})");
    EXPECT_TRUE(peer.at_end());
}

// A peer that stops reading must cost the server one connection and nothing more. The write bound
// is cut to 200 ms so that the drop comes quickly.
TEST(ServerTest, ANonReaderIsDroppedWhileOthersAreAnswered) {
    ServeOptions options;
    options.write_bound = std::chrono::milliseconds{200};
    TestServer server(options);
    auto stuck = RawPeer::connect(server.socket());
    stuck.hello();
    stuck.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["audit"]}})");
    stuck.read_answer();
    auto other = RawPeer::connect(server.socket());
    other.hello();

    // 200 events of 64 KiB come to 12.5 MiB, meant to be far more than a socket takes unread, so a
    // write to the stuck peer has to wait and runs into the bound.
    std::string big(64 * 1024, 'x');
    for (int i = 0; i < 200; ++i) {
        server.control().emit("audit.line", boost::json::string(big));
    }
    other.request(2, "control.state");
    EXPECT_EQ(member(other.read(), "id"), 2);
    // Each connection holds one receiver of the events: wait until the stuck one has gone.
    for (int i = 0; server.control().subscribers_for_test() > 1; ++i) {
        // Limits the wait to about a minute, so a connection that is never dropped fails the test
        // instead of hanging it.
        ASSERT_LT(i, 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    other.request(3, "control.state");
    EXPECT_EQ(member(other.read(), "id"), 3);
    // The stuck peer finds its stream cut short after what the socket held.
    int frames = 0;
    // The stream may stop between two frames, which ends the loop, or inside one, which throws.
    // Both are acceptable, as the count below is what decides.
    try {
        while (stuck.read_text()) {
            ++frames;
        }
    } catch (std::exception const&) {
    }
    EXPECT_LT(frames, 200);
}

TEST(ServerTest, AMarkerMadeByHandIsAnnouncedOnceByTheWatcher) {
    control::ControlOptions options;
    // A 10 ms period lets the watcher come round many times within the short waits of this test.
    options.watch_period = std::chrono::milliseconds{10};
    TestServer server({}, options);
    auto peer = RawPeer::connect(server.socket());
    peer.hello();
    peer.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["control","status"]}})");
    peer.read_answer();
    // The watcher has a stop token of its own and can be ended while the server still runs.
    norvo_link::CancelToken watcher_stop;
    auto watcher =
        boost::asio::co_spawn(boost::asio::make_strand(server.io()),
                              server.control().watch_pause(watcher_stop), boost::asio::use_future);
    std::ofstream(server.dir() / "control.pause").close();
    EXPECT_EQ(peer.read_text(), R"({"event":"control.changed","data":{"paused":true}})");
    EXPECT_EQ(peer.read_text(),
              R"({"event":"status.changed","data":{"paused":true,"state":"connecting"}})");
    // A pause through the socket announces itself; the watcher does not repeat it.
    std::filesystem::remove(server.dir() / "control.pause");
    EXPECT_EQ(peer.read_text(), R"({"event":"control.changed","data":{"paused":false}})");
    EXPECT_EQ(peer.read_text(),
              R"({"event":"status.changed","data":{"paused":false,"state":"connecting"}})");
    peer.request(3, "control.pause");
    // Events raised while a request runs follow its answer.
    EXPECT_EQ(member(peer.read(), "id"), 3);
    EXPECT_EQ(peer.read_text(), R"({"event":"control.changed","data":{"paused":true}})");
    EXPECT_EQ(peer.read_text(),
              R"({"event":"status.changed","data":{"paused":true,"state":"connecting"}})");
    // Several periods later the next frame is the answer to a new request, not a repeat.
    for (int i = 0; i < 5 && server.probes().fresh_calls.load() < 10; ++i) {
        // Waits at most five times 20 ms, ten watch periods, and less if the probes' counter
        // reaches 10 first. A repeated announcement would have been sent by then and would be read
        // in place of answer 4.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    peer.request(4, "control.state");
    EXPECT_EQ(member(peer.read(), "id"), 4);
    // `get()` waits until the watcher has finished and passes on an exception from it. Both steps
    // come before the end of the test because the watcher uses the server's control and executor.
    watcher_stop.cancel();
    watcher.get();
}

// Follows one stage through its life: refused without a watcher, shown to the one that subscribed,
// accepted, ended, and then unknown under its old id.
TEST(ServerTest, AStageReachesTheConnectionThatWatchesStagesAndItsAnswersReturn) {
    TestServer server;
    // Starts the call without waiting and returns its future. The second call needs this, as it
    // stays open until this same thread has sent the accept and the result.
    auto show = [&] {
        return boost::asio::co_spawn(
            boost::asio::make_strand(server.io()),
            server.control().stage_door().show(std::string("Look"), std::nullopt, std::nullopt,
                                               boost::json::object{{"tool", "stage_show"}}),
            boost::asio::use_future);
    };
    // Nobody shows stages yet: the call is refused.
    auto unseen = show().get();
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().code, norvo_tools::ErrorCode::unknown_tool);

    auto app = RawPeer::connect(server.socket());
    app.hello();
    app.send_frame(R"({"id":2,"op":"subscribe","args":{"topics":["stage"]}})");
    app.read_answer();
    auto shown = show();
    auto event = app.read();
    ASSERT_EQ(member(event, "event"), "stage.show");
    // Copies the id as a JSON value, so it can be sent back unchanged whatever its type is.
    auto id = member(member(event, "data"), "id");
    app.request(3, "stage.accept", boost::json::object{{"id", id}});
    EXPECT_EQ(text_of(app.read_answer()), R"({"id":3,"ok":{}})");
    app.request(4, "stage.result", boost::json::object{{"id", id}, {"outcome", "closed"}});
    EXPECT_EQ(text_of(app.read_answer()), R"({"id":4,"ok":{}})");
    // Returns only once the result has come in through the socket, which ties the peer's answer to
    // the waiting call.
    auto ended = shown.get();
    ASSERT_TRUE(ended);
    // The stage is over, so its id must no longer be accepted.
    app.request(5, "stage.accept", boost::json::object{{"id", id}});
    EXPECT_TRUE(member(app.read_answer(), "err").is_object());
}

}  // namespace
}  // namespace norvo_machine::control_socket

/*
 * Checks the helper's server at three levels against a fake backend that logs calls. The Handle
 * tests pass one request to server::handle and compare the response, the attachment and the log.
 * The Connection tests run serve_connection on a thread at one end of a socket pair and talk to it
 * through a Peer at the other, covering frame limits, order, failures and the release of held
 * input. The Presses test drives the record of held keys and buttons directly, with several
 * connection numbers on one backend.
 */
#include "eye-macos/server.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "computer/tests/support/fake_backend.hpp"
#include "eye-macos/tests/support/peer.hpp"

namespace {

namespace proto = norvo_computer::helper::proto;
namespace server = norvo_computer::helper::server;
namespace backend = norvo_computer::backend;
using norvo_computer::testing::FakeBackend;
using norvo_eye_macos::testing::Peer;
using norvo_platform::UniqueFd;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

// Gives the response text alone; tests that look at the attachment call handle themselves.
std::string respond(backend::Backend& b, proto::Request const& r) {
    return proto::write_response(server::handle(b, r, "1.2.3 test").response);
}

TEST(Handle, PingAnswersPongWithTheBackendsName) {
    FakeBackend b;
    EXPECT_EQ(
        respond(b, proto::op::Ping{}),
        R"({"ok":{"kind":"pong","data":{"protocol":1,"backend":"x11","version":"1.2.3 test"}}})");
    EXPECT_TRUE(b.calls().empty());
}

TEST(Handle, AnswersEachKind) {
    FakeBackend b;
    b.center = backend::ScreenPoint{1.5, 2};
    b.asks = false;
    EXPECT_EQ(respond(b, proto::op::ReleaseAll{}), R"({"ok":{"kind":"unit"}})");
    EXPECT_EQ(respond(b, proto::op::ElementCenter{"e1"}),
              R"({"ok":{"kind":"position","data":[1.5,2.0]}})");
    EXPECT_EQ(respond(b, proto::op::Cursor{}), R"({"ok":{"kind":"cursor","data":null}})");
    EXPECT_EQ(respond(b, proto::op::RequestPermission{"screen"}),
              R"({"ok":{"kind":"asked","data":false}})");
    EXPECT_EQ(respond(b, proto::op::AppOf{}), R"({"ok":{"kind":"app","data":"Safari"}})");
    EXPECT_EQ(
        respond(b, proto::op::Tree{std::nullopt, 3, 200}),
        R"({"ok":{"kind":"tree","data":{"window":null,"text":"[e1] button OK\n","elements":1,"truncated":null}}})");
    // The cursor request was answered but has no entry in this log. AppOf{} names neither window
    // nor element, so nothing follows the space in "app_of ".
    EXPECT_EQ(b.calls(),
              (std::vector<std::string>{"release_all", "center e1", "request_permission screen",
                                        "app_of ", "tree 3 200"}));
}

TEST(Handle, BackendFailuresKeepCodeMessageAndDetails) {
    FakeBackend b;
    b.fail_prefix = "probe";
    EXPECT_EQ(respond(b, proto::op::Probe{}),
              R"({"err":{"code":"failed","message":"fake failure: probe"}})");
    // Without a center the fake reports element_gone, so this shows that handle passes on the
    // backend's own code instead of turning every failure into "failed".
    b.center.reset();
    EXPECT_EQ(respond(b, proto::op::ElementCenter{"e9"}),
              R"({"err":{"code":"element_gone","message":"gone"}})");
}

TEST(Handle, CaptureSendsThePixelsAsTheAttachment) {
    FakeBackend b;
    auto h = server::handle(b, proto::op::Capture{backend::DisplayTarget{1}, true}, "v");
    EXPECT_EQ(
        proto::write_response(h.response),
        R"({"ok":{"kind":"frame","data":{"width":48,"height":27,"display":1,"scale":1.0,"origin":[0,0]}}})");
    // Four bytes a pixel: 48 x 27 x 4 = 5,184 bytes, carried beside the JSON and not inside it.
    EXPECT_EQ(h.attachment.size(), 48u * 27 * 4);
    EXPECT_EQ(b.calls(), std::vector<std::string>{"capture display 1"});
}

TEST(Handle, ACaptureTooBigForAFrameIsRefusedWithoutPixels) {
    FakeBackend b;
    // Only the size is set, so the refusal has to come from width and height: 16384 x 8192 x 4 =
    // 536,870,912 bytes, over the 335,544,320 that fit.
    b.frame = [](std::size_t) {
        backend::CaptureFrame f;
        f.width = 16384;
        f.height = 8192;
        return f;
    };
    auto h = server::handle(b, proto::op::Capture{backend::WindowTarget{3}, false}, "v");
    EXPECT_EQ(
        proto::write_response(h.response),
        R"({"err":{"code":"too_large","message":"the capture is 16384x8192 px, more than a frame carries"}})");
    EXPECT_TRUE(h.attachment.empty());
}

TEST(CaptureFits, AFrameOverTheAttachmentLimitIsTooLarge) {
    EXPECT_TRUE(server::capture_fits(8192, 10240));  // 335,544,320 bytes exactly
    // One more column adds 10240 x 4 = 40,960 bytes, which is enough to be refused.
    auto over = server::capture_fits(8193, 10240);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, ErrorCode::too_large);
    EXPECT_EQ(over.error().message, "the capture is 8193x10240 px, more than a frame carries");
    // Cut to 32 bits, this width would be 0 and seem to fit. In the next call the byte count is
    // near 2 to the power 66, more than 64 bits hold, so the check must cope with overflow.
    EXPECT_FALSE(server::capture_fits(std::uint64_t{1} << 32, 1));
    EXPECT_FALSE(server::capture_fits(UINT32_MAX, UINT32_MAX));
}

// A helper connection on a socket pair, served on a thread until it ends.
class Connection : public ::testing::Test {
protected:
    // Set the fake's fields before calling this: from here on the server thread uses the backend
    // too.
    void start() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer.emplace(UniqueFd(fds[0]));
        helper_end = UniqueFd(fds[1]);
        thread = std::thread([this] {
            server::ServeOptions options;
            options.version = "v";
            server::serve_connection(backend, helper_end.get(), options);
            // serve_connection gets only the bare descriptor, so the end is closed here. This
            // close is what the peer receives as "EOF".
            helper_end.reset();
        });
    }

    void TearDown() override {
        if (thread.joinable()) {
            // The peer has to go before the join: closing its socket ends the server's read, and
            // without that the join could wait for ever. A test that has already joined skips both
            // steps.
            peer.reset();
            thread.join();
        }
    }

    FakeBackend backend;
    std::optional<Peer> peer;
    UniqueFd helper_end;
    std::thread thread;
};

TEST_F(Connection, AnswersInOrderAndGoesOnAfterABackendFailure) {
    backend.fail_prefix = "windows";
    start();
    // Both requests are sent before any answer is read, so the answers must come back in the order
    // of the requests.
    peer->send(R"({"op":"windows"})");
    peer->send(R"({"op":"release_all"})");
    EXPECT_EQ(peer->receive_json(),
              R"({"err":{"code":"failed","message":"fake failure: windows"}})");
    EXPECT_EQ(peer->receive_json(), R"({"ok":{"kind":"unit"}})");
    // Closes one direction only: the server sees the end of the requests while the peer can still
    // read.
    peer->close_write();
    EXPECT_EQ(peer->receive_json(), "EOF");
    // The join orders the thread's writes to the call log before the read below.
    thread.join();
    // Nothing was held, so the end lets go of nothing.
    EXPECT_EQ(backend.calls(), (std::vector<std::string>{"windows", "release_all"}));
}

TEST_F(Connection, AJsonLengthOverTheLimitIsRefusedThenTheConnectionEnds) {
    start();
    // The length is big-endian: 01 00 00 01 is 16,777,216 + 1. It is built from a list because a
    // string literal would end at the first zero byte. No JSON follows, so the refusal must come
    // from the length alone.
    std::string len = {'\x01', '\x00', '\x00', '\x01'};  // 16,777,217
    peer->send_bytes(std::as_bytes(std::span(len)));
    EXPECT_EQ(
        peer->receive_json(),
        R"({"err":{"code":"bad_args","message":"bad message: json of 16777217 bytes is over the 16777216 byte limit"}})");
    EXPECT_EQ(peer->receive_json(), "EOF");
}

TEST_F(Connection, AJsonOfExactlyTheLimitIsRead) {
    start();
    std::string json = R"({"op":"ping","pad":")";
    // The 2 leaves room for the closing quote and brace, which brings the total to the limit
    // exactly. "pad" is an unknown key, so the request still reads as a ping.
    json += std::string(16'777'216 - json.size() - 2, 'x');
    json += "\"}";
    ASSERT_EQ(json.size(), 16'777'216u);
    // A message this large does not normally fit in the socket buffers, so the send blocks until
    // the server drains it. Its own thread leaves this one free to wait for the answer.
    std::thread writer([&] { peer->send(json); });
    EXPECT_EQ(peer->receive_json(),
              R"({"ok":{"kind":"pong","data":{"protocol":1,"backend":"x11","version":"v"}}})");
    writer.join();
}

TEST_F(Connection, AnUnreadableRequestIsAnsweredOnceAndTheNextIsNeverRead) {
    start();
    // Both at once: a second write could find the connection already closed.
    peer->send_together({R"({"op":"hover"})", R"({"op":"release_all"})"});
    auto first = peer->receive_json();
    EXPECT_TRUE(first.starts_with(R"({"err":{"code":"bad_args","message":"bad message: )"))
        << first;
    EXPECT_NE(first.find("hover"), std::string::npos);
    EXPECT_EQ(peer->receive_json(), "EOF");
    thread.join();
    // The second request was valid and already sent, so an empty log shows that it was not carried
    // out.
    EXPECT_EQ(backend.calls(), std::vector<std::string>{});
}

TEST_F(Connection, APeerGoneInsideAFrameIsAReadFailure) {
    start();
    // Announces 40 bytes of JSON, but only the 13 of the ping and the 4 of the attachment size
    // arrive before the close. An end inside a frame is answered with an error, whereas an end
    // between frames just closes.
    peer->send_head(R"({"op":"ping"})", 0, 40);
    peer->close_write();
    auto answer = peer->receive_json();
    EXPECT_TRUE(answer.starts_with(R"({"err":{"code":"bad_args","message":"bad message: )"))
        << answer;
    EXPECT_EQ(peer->receive_json(), "EOF");
}

TEST_F(Connection, AThrowingRequestEndsItsConnectionAndReleasesInput) {
    backend.throw_prefix = "key";
    start();
    peer->send(R"({"op":"key","key":"a","modifiers":["shift"],"down":true})");
    EXPECT_EQ(peer->receive_json(), "EOF");
    thread.join();
    // The press was logged before the exception, so the key may be down and is let go at the end,
    // although no answer was sent. The release names the key without its modifier.
    EXPECT_EQ(backend.calls(), (std::vector<std::string>{"key shift+a down", "key a up"}));
}

TEST_F(Connection, TheEndLetsGoOfWhatIsStillHeldKeysFirst) {
    start();
    peer->send(R"({"op":"pointer_button","button":"left","down":true,"at":[5,6]})");
    peer->send(R"({"op":"key","key":"shift","modifiers":[],"down":true})");
    peer->send(R"({"op":"key","key":"x","modifiers":["ctrl"],"down":true})");
    // Key names match without regard to case: this ends the hold on "x", so no release for it
    // appears at the end.
    peer->send(R"({"op":"key","key":"X","modifiers":[],"down":false})");
    peer->send(R"({"op":"pointer_button","button":"right","down":true,"at":[7,8]})");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(peer->receive_json(), R"({"ok":{"kind":"unit"}})");
    }
    peer->close_write();
    EXPECT_EQ(peer->receive_json(), "EOF");
    thread.join();
    auto calls = backend.calls();
    // Five requests and three releases. The shift key goes up before the left button, though it
    // was pressed later, and each button goes up at the point where it was pressed.
    ASSERT_EQ(calls.size(), 8u);
    std::vector<std::string> const end(calls.begin() + 5, calls.end());
    EXPECT_EQ(end, (std::vector<std::string>{"key shift up", "button left up 5,6",
                                             "button right up 7,8"}));
}

// Two connections on one backend: each one's end lets go of its own presses only.
TEST(Presses, AConnectionsEndReleasesOnlyItsOwnPresses) {
    namespace op = proto::op;
    using norvo_tools::computer::Button;
    FakeBackend b;
    server::Presses presses;
    // The first flag after the request tells whether it succeeded; the failed press of "c" below
    // passes false.
    presses.note(1, op::PointerButton{Button::left, true, {900, 700}}, true, false);
    presses.note(1, op::Key{"a", {}, true}, true, false);
    presses.note(2, op::Key{"b", {}, true}, true, false);
    presses.note(2, op::Key{"c", {}, true}, false, false);  // failed: holds nothing
    // Connection 2 lets go of "a", which connection 1 pressed. When connection 1 ends, only its
    // button is left to release.
    presses.note(2, op::Key{"A", {}, false}, true, false);  // another's release ends the hold
    presses.release(b, 3);                                  // a probe that pressed nothing
    EXPECT_EQ(b.calls(), std::vector<std::string>{});
    presses.release(b, 2);
    EXPECT_EQ(b.calls(), std::vector<std::string>{"key b up"});
    presses.release(b, 1);
    EXPECT_EQ(b.calls(), (std::vector<std::string>{"key b up", "button left up 900,700"}));
    // Holds "d" for connection 1, then connection 2 sends release_all. The log stays at two
    // entries, as the button was already let go and "d" is forgotten.
    presses.note(1, op::Key{"d", {}, true}, true, false);
    presses.note(2, op::ReleaseAll{}, true, false);
    presses.release(b, 1);
    EXPECT_EQ(b.calls().size(), 2u) << "release_all ended every hold";
}

// Linux counts statm in pages, with the total size first and the resident size second, hence the
// unused first number and the page size factor.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(Connection, ALargeAttachmentIsSkippedWithoutBeingHeld) {
    start();
    // 300 MiB is 314,572,800 bytes, still under the attachment limit, so the frame is accepted. It
    // is also a whole number of 1 MiB pieces, so the loop sends exactly the announced size.
    constexpr std::uint32_t size = 300u << 20;
    auto before = resident_bytes();
    peer->send_head(R"({"op":"ping"})", size);
    std::vector<std::byte> piece(1 << 20, std::byte{7});
    for (std::uint32_t sent = 0; sent < size; sent += piece.size()) {
        peer->send_bytes(piece);
    }
    EXPECT_EQ(peer->receive_json(),
              R"({"ok":{"kind":"pong","data":{"protocol":1,"backend":"x11","version":"v"}}})");
    // Server and peer share this process, so the figure covers both. Keeping the attachment would
    // add about 300 MiB, far beyond the 64 MiB allowed for other growth.
    EXPECT_LT(resident_bytes(), before + (64u << 20));
}

}  // namespace

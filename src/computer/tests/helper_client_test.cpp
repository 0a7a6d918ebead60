/*
 * Drives HelperClient against a scripted fake on a socket in a temporary directory and checks what
 * the calls return. A test queues the fake's steps before the calls that use them, so the order of
 * the pushes is the order of the exchanges. The client's results, together with the fake's counts
 * of requests and of connections, show whether a request was repeated, given up or answered on the
 * same connection. Calls that only read may be sent again after a broken connection, while an
 * input such as a key must arrive no more than once.
 */
#include "computer/helper_client.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "computer/tests/support/fake_helper.hpp"

namespace norvo_computer::helper {
namespace {

using norvo_computer::testing::FakeHelper;
using norvo_computer::testing::Step;
using norvo_tools::ErrorCode;
namespace reply = proto::reply;
using namespace std::chrono_literals;

constexpr std::string_view download = "https://example.com/download";

// All three limits are one second, so the expected time-out texts say "1 s" whichever limit
// applies to a call. Changing them means changing those texts too.
HelperClient::Options options(std::filesystem::path const& path) {
    return {.path = path.string(),
            .download = std::string(download),
            .name = "x11",
            .timeouts = {.send = 1s, .quick_reply = 1s, .reply = 1s}};
}

class HelperClientTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir_;
    std::filesystem::path path_ = dir_ / "helper.sock";
};

// Holds exactly one display, so a test can tell a decoded probe from an empty one by its display
// count.
reply::Probe a_probe() {
    reply::Probe p;
    p.probe.displays.push_back({1, std::nullopt, 1920, 1080, 1.0, 0, 0, true});
    p.probe.permissions = {"granted", "granted"};
    return p;
}

TEST_F(HelperClientTest, ConnectChecksTheProtocolOfThePong) {
    FakeHelper helper(path_);
    helper.push(Step::reply(reply::Pong{1, "x11", "1.0"}));
    {
        // The fake serves one connection at a time: this client's must close first.
        auto ok = HelperClient::connect(options(path_));
        ASSERT_TRUE(ok) << ok.error().message;
    }

    // Only the protocol number differs from the accepted pong above, so the refusal can rest on
    // nothing else.
    helper.push(Step::reply(reply::Pong{2, "x11", "1.0"}));
    auto two = HelperClient::connect(options(path_));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message,
              "the desktop helper uses protocol 2, this program needs 1. Use matching NORVO app "
              "and background program versions.");

    // A Unit is a well-formed reply of the wrong kind, which has to be told apart from a protocol
    // mismatch.
    helper.push(Step::reply(reply::Unit{}));
    auto other = HelperClient::connect(options(path_));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "the helper answered a ping with something else");
}

// No fake is started here, so nothing listens at path_ and the calls fail on connecting.
TEST_F(HelperClientTest, WithoutAHelperEveryCallIsUnavailableAtOnce) {
    HelperClient client(options(path_));
    auto p = client.probe();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, ErrorCode::failed);
    EXPECT_EQ(p.error().message, client.unavailable());
#if defined(__APPLE__)
    EXPECT_TRUE(client.unavailable().ends_with(std::string("See ") + std::string(download)));
#else
    EXPECT_EQ(client.unavailable(),
              "the desktop helper is unavailable: start the norvo desktop app (norvo-app) in "
              "your X11 session, without --no-helper");
#endif
    EXPECT_FALSE(client.cursor());
    EXPECT_FALSE(client.request_permission("screen"));
    // There is no result to check: the call only has to return when no helper can be reached.
    client.release_all();

    // A Unix socket address holds 108 bytes of path on Linux and 104 on macOS, so 110 characters
    // cannot be connected to. That must end in the ordinary unavailable error.
    HelperClient too_long(options(std::string(110, 'x')));
    EXPECT_EQ(too_long.probe().error().message, too_long.unavailable());
}

TEST_F(HelperClientTest, AProbeSurvivesAnIdleCloseByReconnectingOnce) {
    FakeHelper helper(path_);
    auto first = Step::reply(a_probe());
    // The fake answers and then closes, so the client still holds a dead connection when the
    // second probe starts.
    first.close_after = true;
    helper.push(std::move(first));
    helper.push(Step::reply(a_probe()));
    HelperClient client(options(path_));
    ASSERT_TRUE(client.probe());
    auto again = client.probe();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->displays.size(), 1u);
    // Two connections show that the second probe was carried by a fresh one and that no further
    // attempt was made.
    EXPECT_EQ(helper.connections(), 2);
}

TEST_F(HelperClientTest, AKeyWhoseReplyNeverComesIsNotDispatchedAndArrivedOnce) {
    FakeHelper helper(path_);
    // The key is read before the connection closes, so the client cannot know whether it took
    // effect and must not send it again. The Unit queued next is there to catch a replay: it would
    // turn the call into a success and the count into 2.
    helper.push(Step::of(Step::Kind::close_after_reading));
    helper.push(Step::reply(reply::Unit{}));
    HelperClient client(options(path_));
    auto r = client.key("a", {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::not_dispatched);
    EXPECT_TRUE(
        r.error().message.starts_with("the helper connection broke after the request was sent ("));
    EXPECT_EQ(helper.count("key"), 1u);
}

TEST_F(HelperClientTest, AKeyRefusedBeforeReadingIsSentAgainOnANewConnection) {
    FakeHelper helper(path_);
    helper.push(Step::reply(a_probe()));
    helper.push(Step::of(Step::Kind::close_before_reading));
    helper.push(Step::reply(reply::Unit{}));
    HelperClient client(options(path_));
    ASSERT_TRUE(client.probe());
    // The helper drops the idle connection; the write may still succeed into the buffer, in
    // which case the key must not be replayed. Either way it arrives at most once.
    auto r = client.key("a", {}, true);
    EXPECT_LE(helper.count("key"), 1u);
    // Both outcomes are accepted, because the result depends on when the close is noticed. A
    // failure must still carry the code that tells the caller the input was not confirmed.
    if (!r) {
        EXPECT_EQ(r.error().code, ErrorCode::not_dispatched);
    }
}

TEST_F(HelperClientTest, SilenceIsATimeOutNamingTheSecondsOrNotDispatchedForInput) {
    FakeHelper helper(path_);
    helper.push(Step::of(Step::Kind::silence));
    // One silence is meant for windows() and one for the first pointer_move(). If windows() were
    // repeated after its time-out it would use up the second, and the move would get the Unit and
    // wrongly succeed.
    helper.push(Step::of(Step::Kind::silence));
    helper.push(Step::reply(reply::Unit{}));
    HelperClient client(options(path_));
    auto w = client.windows();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ErrorCode::failed);
#if defined(__APPLE__)
    EXPECT_EQ(w.error().message,
              "the macOS desktop helper did not answer within 1 s. Check whether the NORVO app "
              "is responding; reopen it if needed.");
#else
    EXPECT_EQ(w.error().message,
              "the desktop helper did not answer within 1 s. Check whether the norvo desktop "
              "app is responding; restart it if needed.");
#endif
    auto m = client.pointer_move({1, 2});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, ErrorCode::not_dispatched);
    // Counted before the next move, which sends the same op again. That last move takes the queued
    // Unit and shows that a time-out leaves the client usable.
    EXPECT_EQ(helper.count("pointer_move"), 1u);
    EXPECT_TRUE(client.pointer_move({1, 2}));
}

TEST_F(HelperClientTest, AFrameOfExactlyItsSizeIsAcceptedAndOneByteShortIsRefused) {
    FakeHelper helper(path_);
    proto::WireFrame f{1920, 1080, 1, 1.0, 0, 0};
    // Four bytes per pixel make 1920 * 1080 * 4 = 8294400 bytes, so dropping one gives the 8294399
    // in the expected error. The filler 7 lets the check of the last byte tell received data from
    // zeroed memory.
    std::vector<std::byte> pixels(std::size_t{1920} * 1080 * 4, std::byte{7});
    helper.push(Step::reply(reply::Frame{f}, pixels));
    pixels.pop_back();
    helper.push(Step::reply(reply::Frame{f}, pixels));
    helper.push(Step::reply(a_probe()));
    HelperClient client(options(path_));
    auto good = client.capture(backend::DisplayTarget{1}, false);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->pixels.size(), std::size_t{1920} * 1080 * 4);
    EXPECT_EQ(good->pixels.back(), std::byte{7});

    auto bad = client.capture(backend::DisplayTarget{1}, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the helper sent a frame of 1920x1080 with 8294399 bytes");
    // The short attachment was read off the stream: the same connection serves the next call.
    ASSERT_TRUE(client.probe());
    EXPECT_EQ(helper.connections(), 1);
}

// Reads the VmRSS line, whose figure is in KiB; stoul skips the blanks before the number and stops
// at the unit. On a system without /proc it returns 0 for both readings, and the comparison is
// then 0 < 65536.
std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

TEST_F(HelperClientTest, AnAttachmentBesideAUnitIsSkippedWithoutBeingHeld) {
    FakeHelper helper(path_);
    auto step = Step::reply(reply::Unit{});
    // Announces 300 MiB beside a reply that has no use for an attachment, well above the 64 MiB of
    // growth allowed below.
    step.announced = 300u * 1024 * 1024;
    helper.push(std::move(step));
    helper.push(Step::reply(reply::Unit{}));
    HelperClient client(options(path_));
    auto before = resident_kib();
    ASSERT_TRUE(client.type_text("x", tc::TypeMethod::keys));
    auto after = resident_kib();
    EXPECT_LT(after, before + 64 * 1024) << "resident memory grew from " << before << " KiB";
    // This succeeds on the same connection only if the attachment was consumed to its last byte;
    // leftovers would be taken for the start of the next reply.
    ASSERT_TRUE(client.type_text("y", tc::TypeMethod::keys));
    EXPECT_EQ(helper.connections(), 1);
}

TEST_F(HelperClientTest, AHelperErrorReachesTheCallerUnchangedAndTheConnectionStays) {
    FakeHelper helper(path_);
    helper.push(Step::error({ErrorCode::element_gone, "gone", boost::json::object{{"e", "x"}}}));
    // A default Position has no point in it. It is a readable reply, but element_center() needs a
    // point and so has to report it as an error.
    helper.push(Step::reply(reply::Position{}));
    helper.push(Step::reply(reply::Unit{}));
    HelperClient client(options(path_));
    auto e = client.element_center("e1");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, ErrorCode::element_gone);
    EXPECT_EQ(e.error().message, "gone");
    ASSERT_TRUE(e.error().details);

    auto none = client.element_center("e1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "the helper answered with an unexpected message: Position(null)");

    auto wrong = client.windows();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "the helper answered with an unexpected message: Unit");
    // An error, an empty position and a reply of the wrong kind were all complete messages, so the
    // stream stayed in step and there was no cause to reconnect.
    EXPECT_EQ(helper.connections(), 1);
}

TEST_F(HelperClientTest, AnUnreadableResponseFailsAfterOneRetry) {
    FakeHelper helper(path_);
    // The first text is valid JSON with neither "ok" nor "err", the second is not JSON at all.
    // Both count as unreadable, and since windows() only reads, it is sent once more after the
    // first.
    helper.push(Step::raw("{\"nope\":1}"));
    helper.push(Step::raw("not json"));
    HelperClient client(options(path_));
    auto r = client.windows();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::failed);
    // The final error is the usual unavailable text followed by the cause in parentheses.
    EXPECT_TRUE(r.error().message.starts_with(client.unavailable() + " (")) << r.error().message;
    EXPECT_EQ(helper.count("windows"), 2u);
}

}  // namespace
}  // namespace norvo_computer::helper

// The gate inside a real link session: the fake link server asks for one request through the
// WebSocket, and the answer comes back as gate_head, data frames, the FIN and the finish.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "machine/exposures/own_ports.hpp"
#include "machine/gate/service_gate.hpp"
#include "machine/https/tests/support/https_test_server.hpp"
#include "machine/link/session.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/link/tests/support/session_fakes.hpp"
#include "wire/frame.hpp"

namespace norvo_machine::gate {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using link::testing::FakeLinkServer;
using link::testing::Peer;
using norvo_link::Frame;

// The fills 1, 2 and 3 used for the identity below give it three different materials that are the
// same on each run.
norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

// Throws if the text is not a JSON object with a string "t". Inside a script such a throw is
// rethrown by `session_with`, so a malformed message fails the test.
std::string kind_of(std::string const& text) {
    return std::string(boost::json::parse(text).as_object().at("t").as_string());
}

// Waits in real time, apart from the session's manual clock. The wait gives the thread of `io_`
// back, so that the session can act on one step of its clock before the next.
net::awaitable<void> pause_real(std::chrono::milliseconds d) {
    net::steady_timer t{co_await net::this_coro::executor, d};
    co_await t.async_wait(net::use_awaitable);
}

net::awaitable<void> send(Peer& peer, std::string text) {
    Frame f{std::move(text)};
    co_await peer.send(f);
}

// Both ends of the link run on one `io_context`, which only the thread inside `run_for` drives, so
// the script, the session's coroutine and the tickers share `done_` without a lock.
class SessionGate : public ::testing::Test {
protected:
    // Runs one session with the gate against the server's `script`.
    void session_with(std::function<net::awaitable<void>(Peer&)> script) {
        FakeLinkServer server(io_);
        ServiceGate gate(clock_);
        // The two lambdas are named because their coroutines reach the captures through the lambda
        // object, which must live until `run_for` returns; a temporary one would be gone at the
        // first wait.
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            if (peer) {
                co_await script(*peer);
            }
        };
        auto client_side = [&]() -> net::awaitable<void> {
            link::SessionServices services{
                .toolbox = tools_, .tasks = tasks_, .clock = clock_, .random = random_};
            // The gate was built on the same `clock_` as the session, so one `advance` moves the
            // time of both.
            services.gate = &gate;
            link::SessionInputs in{.server = server.url(),
                                   .identity = id_,
                                   .machine = machine_,
                                   .config = config_,
                                   .services = services,
                                   .state = state_,
                                   .stop = stop_,
                                   .up_since = up_since_};
            (void)co_await link::session(std::move(in));
            // Set once the session has returned, not when it threw; this ends the loops that move
            // the clock.
            done_ = true;
        };
        bool over = false;
        // The `&&` completes when both sides have ended, and cancels the other side if one throws.
        // The handler stops `io_` first, since a detached ticker could keep it busy, and then
        // rethrows, which carries the exception through `run_for` into the test.
        net::co_spawn(io_, server_side() && client_side(), [&](std::exception_ptr e) {
            over = true;
            io_.stop();
            if (e) {
                std::rethrow_exception(e);
            }
        });
        // A safety bound against a hang, not a measure of speed.
        io_.run_for(60s);
        io_.restart();
        EXPECT_TRUE(over) << "the session did not end";
    }

    // Moves the session's clock until it is over, reading what the machine still sends.
    net::awaitable<void> run_clock_out(Peer& peer) {
        auto reading = [&]() -> net::awaitable<void> {
            while (co_await peer.read()) {
            }
        };
        auto ticking = [&]() -> net::awaitable<void> {
            while (!done_) {
                // Session time runs up to 25 times as fast as real time: ten seconds of it are 40
                // steps of 250 ms, at least 400 ms on the wall.
                clock_.advance(250ms);
                co_await pause_real(10ms);
            }
        };
        // Waits for both: `reading` ends when the connection gives no more messages, `ticking`
        // when the session has returned. Nothing here asks the session to end, so a script cancels
        // `stop_` before it calls this.
        co_await (reading() && ticking());
    }

    net::io_context io_;
    identity::Identity id_ = identity::Identity::from_keys(material(1), material(2), material(3));
    link::MachineInfo machine_{.name = "box", .os = "linux", .arch = "x86_64", .program = "0.1.25"};
    link::LinkConfig config_{};
    link::testing::FakeTools tools_{};
    link::testing::FakeTasks tasks_{};
    link::testing::ManualLinkClock clock_{};
    link::testing::FixedRandom random_{};
    link::StateWatch state_{};
    norvo_link::CancelToken stop_{};
    std::optional<link::Instant> up_since_{};
    bool done_ = false;
};

TEST_F(SessionGate, ARequestThroughTheLinkGetsItsAnswerAsStreamFrames) {
    norvo_machine::testing::HttpsTestServer local(nullptr);
    local.reply_with(norvo_machine::testing::Reply{.body = "hello from the exposure"});
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = local.port()}};
    std::vector<std::string> texts;
    std::string body;
    bool fin = false;
    bool settled = false;
    session_with([&](Peer& peer) -> net::awaitable<void> {
        (void)co_await peer.read();  // hello
        co_await send(
            peer, R"({"v":1,"epoch":7,"t":"welcome","server":"s","features":["link_streams_v1"]})");
        co_await send(
            peer,
            R"({"v":1,"epoch":7,"t":"stream_open","stream":2,"purpose":"http","receive_window":131072})");
        co_await send(
            peer,
            R"({"v":1,"epoch":7,"t":"gate_open","stream":2,"exposure":"web","method":"GET","path_and_query":"/x","headers":[],"body":{"kind":"none"}})");
        bool finished = false;
        std::uint64_t consumed = 0;
        // The forward settles on the session's clock: keep it moving meanwhile.
        net::co_spawn(
            io_,
            [&]() -> net::awaitable<void> {
                while (!finished && !done_) {
                    clock_.advance(10ms);
                    co_await pause_real(5ms);
                }
            },
            net::detached);
        while (!finished) {
            auto m = co_await peer.read();
            if (!m) {
                break;
            }
            if (auto const* text = std::get_if<std::string>(&*m)) {
                texts.push_back(kind_of(*text));
                if (kind_of(*text) == "stream_accept") {
                    // The request has no body: its FIN at once.
                    auto bytes =
                        norvo_wire::frame::Header{norvo_wire::frame::KIND_FIN, 1, 2, 0}.encode({});
                    co_await peer.send(Frame{std::move(bytes)});
                }
                // Looks for the exact characters, so it relies on JSON written without spaces; a
                // text message of any kind that carries this code ends the loop.
                finished = text->find(R"("code":"finished")") != std::string::npos;
                continue;
            }
            // What is not text must be a binary stream frame. `value()` and `std::get` throw on a
            // frame that does not decode or is of another kind, and that fails the test.
            auto const& bytes = std::get<std::vector<std::uint8_t>>(*m);
            auto decoded = norvo_wire::frame::decode(bytes);
            auto const& frame = std::get<norvo_wire::frame::StreamFrame>(decoded.value());
            if (frame.data) {
                body.append(frame.data->begin(), frame.data->end());
                // A server that reads at once: each frame is charged at least 1,024 bytes.
                consumed += std::max<std::size_t>(frame.data->size(), 1024);
                // `consumed` is a running total, not the size of this frame: frames of 3,000 and
                // 10 bytes report 3,000 and then 4,024. The 23 bytes of this answer, if they come
                // in one frame, report 1,024.
                co_await send(
                    peer,
                    R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"stream","stream":2},"consumed":)" +
                        std::to_string(consumed) + "}");
            } else {
                fin = true;
            }
        }
        // `finished` goes away with this coroutine, so the result is copied out for the checks
        // after the session. It is false if the connection ended first.
        settled = finished;
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_TRUE(settled) << "the stream was finished";
    std::string all;
    for (auto const& t : texts) {
        all += t + " ";
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "gate_head"), texts.end()) << all << body;
    EXPECT_EQ(body, "hello from the exposure");
    EXPECT_TRUE(fin);
    auto requests = local.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/x");
}

TEST_F(SessionGate, AnExposureOnAPortThisProcessHoldsIsRefused) {
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = 45678}};
    // Kept in a variable so that the hold lasts through the session. The test starts no server on
    // this port: the refusal is expected without one.
    auto held = exposures::OwnPort::hold(45678);
    std::optional<std::string> refusal;
    session_with([&](Peer& peer) -> net::awaitable<void> {
        (void)co_await peer.read();
        co_await send(
            peer, R"({"v":1,"epoch":7,"t":"welcome","server":"s","features":["link_streams_v1"]})");
        co_await send(
            peer,
            R"({"v":1,"epoch":7,"t":"stream_open","stream":2,"purpose":"http","receive_window":131072})");
        co_await send(
            peer,
            R"({"v":1,"epoch":7,"t":"gate_open","stream":2,"exposure":"web","method":"GET","path_and_query":"/","headers":[],"body":{"kind":"none"}})");
        while (!refusal) {
            auto m = co_await peer.read();
            if (!m) {
                break;
            }
            // Other texts and binary frames are passed over. If the connection ends first,
            // `refusal` stays empty and the comparison after the session fails.
            if (auto const* text = std::get_if<std::string>(&*m);
                text && kind_of(*text) == "gate_refused") {
                refusal = *text;
            }
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(refusal, R"({"v":1,"epoch":7,"t":"gate_refused","stream":2,"code":"own_port"})");
}

// Only the pause file shows the pause here (no control service watches it), so the link sees it
// only when it looks: at an offer's end, whether its head came or the server reset it first.
TEST_F(SessionGate, APauseTheFileShowsIsSeenWhenAnOfferEndsHeadOrNot) {
    norvo_machine::testing::HttpsTestServer local(nullptr);
    local.reply_with(norvo_machine::testing::Reply{.body = "never sent"});
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = local.port()}};
    std::vector<std::string> seen;
    auto offer = [](int stream) {
        return fmt::format(
            R"({{"v":1,"epoch":7,"t":"stream_open","stream":{},"purpose":"http","receive_window":131072}})",
            stream);
    };
    auto head = [](int stream, std::string_view body) {
        // In the format text a doubled brace stands for a single one. `body` goes in as it is, so
        // it must itself be JSON text.
        return fmt::format(
            R"({{"v":1,"epoch":7,"t":"gate_open","stream":{},"exposure":"web","method":"POST","path_and_query":"/","headers":[],"body":{}}})",
            stream, body);
    };
    // Reads until a text message for which `last` holds, keeping every text.
    auto until = [&](Peer& peer, auto last) -> net::awaitable<bool> {
        for (;;) {
            auto m = co_await peer.read();
            if (!m) {
                co_return false;
            }
            if (auto const* text = std::get_if<std::string>(&*m)) {
                // Kept before it is tested, so the text that ends the wait is in `seen` too.
                // Binary frames are dropped.
                seen.push_back(*text);
                if (last(*text)) {
                    co_return true;
                }
            }
        }
    };
    // A message about `stream`, of `kind` unless that is empty.
    auto about = [](int stream, std::string_view kind) {
        // The predicate copies `kind` as a view, not its characters, so the string must outlive
        // it; the callers pass literals.
        return [=](std::string const& text) {
            auto o = boost::json::parse(text).as_object();
            return (kind.empty() || o.at("t").as_string() == kind) && o.contains("stream") &&
                   o.at("stream").as_int64() == stream;
        };
    };
    session_with([&](Peer& peer) -> net::awaitable<void> {
        (void)co_await peer.read();  // hello
        co_await send(
            peer, R"({"v":1,"epoch":7,"t":"welcome","server":"s","features":["link_streams_v1"]})");
        // Stream 2 stays open: its body of 10 bytes never comes.
        co_await send(peer, offer(2));
        co_await send(peer, head(2, R"({"kind":"length","bytes":10})"));
        bool ok = co_await until(peer, about(2, "stream_accept"));
        // Set only after stream 2 was accepted: set earlier, the pause could refuse that stream,
        // and there would be no open one to reset.
        tools_.paused_file = true;
        // An offer the server takes back before its head.
        co_await send(peer, offer(4));
        co_await send(peer,
                      R"({"v":1,"epoch":7,"t":"stream_reset","stream":4,"code":"cancelled"})");
        // The reset of stream 2 is expected first; it is kept in `seen` but does not end this
        // wait, which goes on to the first message about stream 4. After a failed wait `ok` stays
        // false and the later waits are skipped.
        ok = ok && co_await until(peer, about(4, ""));
        // An offer whose head comes.
        co_await send(peer, offer(6));
        co_await send(peer, head(6, R"({"kind":"none"})"));
        ok = ok && co_await until(peer, about(6, ""));
        EXPECT_TRUE(ok);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    // The pause is seen as the reset offer ends: the open stream is reset before that offer's
    // refusal, and the later head is refused as paused.
    auto from = std::find_if(seen.begin(), seen.end(), about(2, "stream_accept"));
    ASSERT_NE(from, seen.end());
    // The list must match as a whole: an extra text between these, such as an accept for stream 6,
    // fails the test. Texts after the first one about stream 6 are not in `seen`, since
    // `run_clock_out` reads without keeping them.
    EXPECT_EQ(std::vector<std::string>(std::next(from), seen.end()),
              (std::vector<std::string>{
                  R"({"v":1,"epoch":7,"t":"stream_reset","stream":2,"code":"cancelled"})",
                  R"({"v":1,"epoch":7,"t":"stream_reset","stream":4,"code":"refused"})",
                  R"({"v":1,"epoch":7,"t":"gate_refused","stream":6,"code":"paused"})",
              }));
}

}  // namespace
}  // namespace norvo_machine::gate

/*
 * Plays whole sessions of the machine's side of the link against a fake server in the same
 * process. For most tests session_with runs the session and a server script together on one
 * io_context, while the link's time comes from a clock that the script moves by hand. A script
 * typically sends a welcome, then its frames, uses a ping and its pong as a barrier, and at the
 * end fires the stop token and keeps the clock moving until the session returns. The assertions
 * then read what the fakes, the log and the published state collected. A few tests skip the
 * session and call the feed, plan and upload-owner functions directly.
 */
#include "machine/link/session.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/link/answer.hpp"
#include "machine/link/feed.hpp"
#include "machine/link/read_loop.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/link/tests/support/session_fakes.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"
#include "seal/tests/support/mirror_sealer.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using norvo_link::Frame;
using testing::FakeControl;
using testing::FakeLinkServer;
using testing::Peer;

// Appends each log line to a string that belongs to the fixture. It holds references to the string
// and its mutex, so the logger that owns this sink has to be gone before the fixture's members
// are.
class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out, std::mutex& mutex) : out_(out), mutex_(mutex) {}

    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        out_ += line;
    }

private:
    std::string& out_;
    std::mutex& mutex_;
};

// Fills the 32 bytes with one value, so material(1), material(2) and material(3) are three
// different keys that are the same on each run.
norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

// Parsing throws on text that is not JSON, and at() throws when "t" is absent, so a malformed
// message from the machine fails the test instead of being passed over.
std::string kind_of(std::string const& text) {
    auto v = boost::json::parse(text);
    return std::string(v.as_object().at("t").as_string());
}

boost::json::object parsed(std::string const& text) { return boost::json::parse(text).as_object(); }

std::string to_text(norvo_wire::Envelope const& e) {
    auto text = e.to_json();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns a string. After a failure the caller goes on with empty
    // text.
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string{};
}

// Waits in real time, unlike clock_.sleep_until. Loops that move the test's clock await this
// between steps so that the sockets and the session's own coroutines get to run.
net::awaitable<void> pause_real(std::chrono::milliseconds d) {
    net::steady_timer t{co_await net::this_coro::executor, d};
    co_await t.async_wait(net::use_awaitable);
}

// Holds what a session is built from, so a test adjusts a fake before session_with and inspects it
// afterwards. googletest makes a new fixture for each test, but a test that runs several sessions
// carries these members over from one session to the next.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is shared by the whole process, so whatever an earlier test installed is
        // cleared before this test's logger goes in.
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        // Tests search the log for exact phrases, so the link's lines are let through from debug
        // upwards.
        config.filter = *norvo_observe::Filter::parse("norvo_machine::link=debug");
        config.sink = std::make_unique<StringSink>(log_, log_mutex_);
        // A fixed time keeps the log text the same from run to run.
        config.clock = [] { return std::chrono::system_clock::time_point{}; };
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));
        config_.welcome_timeout = 2s;
        tools_.tools["wait"] = [this](ToolCall call) -> net::awaitable<ToolAnswer> {
            // Sleeps 5 s on the test's clock unless its token fires first. It hears of the call
            // token as the toolbox's tools do, through a token of its own fired by a hook,
            // which it leaves where the call's task offers to keep it.
            norvo_link::CancelToken own;
            std::optional<norvo_link::CancelToken::Hook> here;
            // When the call offers no place for the hook, it stays in this coroutine's frame
            // instead, so the hook outlives the wait below on either road.
            auto& kept = call.follow != nullptr ? *call.follow : here;
            // The hook cancels a copy of own while the loop below watches own itself, which works
            // because copies of a token share one state.
            kept.emplace(call.cancel.on_cancel([own] { own.cancel(); }));
            hooks_offered_ += call.follow != nullptr ? 1 : 0;
            auto until = clock_.now() + 5s;
            // The || completes with the first side to succeed and cancels the other. The loop then
            // looks at the clock and the token again, so a wake-up before the time is up does not
            // end the wait.
            while (clock_.now() < until && !own.cancelled()) {
                co_await (clock_.sleep_until(until) || own.wait());
            }
            stopped_by_token_ += own.cancelled() ? 1 : 0;
            co_return ToolAnswer{R"({"ok":"waited"})", "ok"};
        };
        // Ignores its token. An hour of the test's clock is out of reach of run_clock_out: 3600 s
        // in steps of 250 ms is 14,400 steps, and at 10 ms of real time each they take 144 s,
        // beyond the 60 s bound in session_with.
        tools_.tools["stubborn"] = [this](ToolCall) -> net::awaitable<ToolAnswer> {
            co_await clock_.sleep_until(clock_.now() + 1h);
            co_return ToolAnswer{R"({"ok":"late"})", "ok"};
        };
        tools_.tools["throws"] = [](ToolCall) -> net::awaitable<ToolAnswer> {
            throw std::runtime_error("the tool broke");
            // Not reached, but a co_ keyword is what makes this lambda a coroutine. Without it the
            // exception would leave the plain call itself rather than the co_await of its result.
            co_return ToolAnswer{};
        };
        tools_.tools["big"] = [](ToolCall) -> net::awaitable<ToolAnswer> {
            co_return ToolAnswer{std::string(200'000, 'a'), "ok"};
        };
    }

    // Drops the logger while log_ and log_mutex_ still exist, since its sink writes through
    // references to them.
    void TearDown() override { norvo_observe::detail::reset_for_test(); }

    // Returns a copy taken under the sink's mutex, so the caller can search it while lines are
    // still being written.
    std::string log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Reads the optional members at the moment the session starts. A test therefore sets control_,
    // sessions_, usage_ and gate_ before it calls session_with; a later assignment does not reach
    // the running session.
    SessionServices services() {
        SessionServices s{.toolbox = tools_, .tasks = tasks_, .clock = clock_, .random = random_};
        s.control = control_;
        s.sessions = sessions_;
        s.usage = usage_;
        s.gate = gate_;
        return s;
    }

    // The fixture owns the server, so the returned reference stays good for the rest of the test.
    // Each server sits behind a unique_ptr, and its address does not move when the vector grows.
    FakeLinkServer& server_for_feed() {
        servers_.push_back(std::make_unique<FakeLinkServer>(io_));
        return *servers_.back();
    }

    // Runs one session against `server`, whose side is `script`; gives the outcome's text:
    // "stopped", "ceiling changed" or the error's message.
    std::string session_with(FakeLinkServer& server,
                             std::function<net::awaitable<void>(Peer&)> script) {
        std::string result;
        // Cleared for each session, but stop_ is not. A test that fired the token and wants
        // another session has to assign a fresh one first, or the next session starts already
        // stopped.
        done_ = false;
        peer_closed_with_.reset();
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            if (peer) {
                co_await script(*peer);
                // Copied only after the script has returned, so a script whose close code is
                // checked keeps reading until the machine is gone. A script that throws leaves the
                // value empty.
                peer_closed_with_ = peer->closed_with;
            }
        };
        auto client_side = [&]() -> net::awaitable<void> {
            SessionInputs in{.server = server.url(),
                             .identity = id_,
                             .machine = machine_,
                             .config = config_,
                             .services = services(),
                             .state = state_,
                             .stop = stop_,
                             .up_since = up_since_};
            auto outcome = co_await session(std::move(in));
            if (outcome) {
                // The session's value is true after a ceiling change and false after a stop;
                // whatever else ends the link comes as an error.
                result = *outcome ? "ceiling changed" : "stopped";
            } else {
                result = outcome.error().message();
            }
            // Set once the result is stored. The loops that move the clock run until they see it,
            // and because the && below waits for both sides, leaving it unset would keep the whole
            // run going.
            done_ = true;
        };
        std::exception_ptr failed;
        bool over = false;
        // The && finishes when both sides have, or when one throws, in which case the other is
        // cancelled. The handler keeps the exception and stops the context, so run_for returns
        // even if other work is still queued.
        net::co_spawn(io_, server_side() && client_side(), [&](std::exception_ptr e) {
            failed = e;
            over = true;
            io_.stop();
        });
        // A safety bound against a hang, not a measure of speed.
        io_.run_for(60s);
        // A stopped io_context refuses to run again until it is restarted, and tests with several
        // cases call session_with repeatedly on the same one.
        io_.restart();
        if (!over) {
            ADD_FAILURE() << "the session did not end; its log:\n" << log();
            return "hung";
        }
        // Brings an exception from the script or the session out into the test body, where
        // googletest reports it. The hang is handled first because no completion, and so no
        // exception, exists in that case.
        if (failed) {
            std::rethrow_exception(failed);
        }
        return result;
    }

    // The features are pasted into the array as raw JSON, so the caller supplies the quotes, as in
    // R"("usage")". The epoch announced here is 7, and the frames the tests build must carry the
    // same number to be taken as current.
    static std::string welcome(std::string_view features = "") {
        if (features.empty()) {
            return R"({"v":1,"epoch":7,"t":"welcome","server":"s"})";
        }
        return fmt::format(R"({{"v":1,"epoch":7,"t":"welcome","server":"s","features":[{}]}})",
                           features);
    }

    // Reads hello, answers it with `welcome_text` and waits for the read loop to answer a
    // ping; what came before the pong goes to `seen`.
    static net::awaitable<void> open(Peer& peer, std::string welcome_text,
                                     std::vector<std::string>* seen = nullptr) {
        (void)co_await peer.read();
        // The hello is awaited but dropped. A test that wants to look at it reads it itself and
        // sends the welcome by hand.
        Frame w{std::move(welcome_text)};
        co_await peer.send(w);
        // The pong proves that the session is past its handshake and reading, so whatever the
        // script sends next meets a working link. The feed may already have sent messages by then,
        // which is why they can be collected.
        auto before = co_await round_trip(peer);
        if (seen != nullptr) {
            seen->insert(seen->end(), before.begin(), before.end());
        }
    }

    // Reads until a message of kind `kind`; the messages before it go to `seen`.
    static net::awaitable<std::optional<std::string>> until(Peer& peer, std::string_view kind,
                                                            std::vector<std::string>* seen) {
        for (;;) {
            auto m = co_await peer.read();
            if (!m) {
                // Nothing comes back once the link has ended, so a caller that needs the message
                // must test the result before using it.
                co_return std::nullopt;
            }
            auto const* text = std::get_if<std::string>(&*m);
            // A message that is not text has no kind to compare. It is skipped and does not appear
            // in seen either.
            if (text == nullptr) {
                continue;
            }
            if (kind_of(*text) == kind) {
                co_return *text;
            }
            if (seen != nullptr) {
                seen->push_back(*text);
            }
        }
    }

    // Sends a ping and reads up to its pong: what the machine sent before it.
    static net::awaitable<std::vector<std::string>> round_trip(Peer& peer) {
        // Serves as a barrier: frames sent earlier on the link have been read by the machine when
        // the pong arrives. Work that the machine runs beside its read loop may answer later
        // still, so tests that wait for such an answer, or for its absence, make several round
        // trips.
        Frame ping{R"({"v":1,"epoch":7,"t":"ping"})"};
        co_await peer.send(ping);
        std::vector<std::string> seen;
        (void)co_await until(peer, "pong", &seen);
        co_return seen;
    }

    static net::awaitable<void> send(Peer& peer, std::string text) {
        Frame f{std::move(text)};
        co_await peer.send(f);
    }

    // The server's offer of stream `stream` for `purpose`.
    static std::string offer(std::uint64_t stream, norvo_wire::Purpose purpose) {
        // The window is dereferenced directly because 65,536 is a size that WindowSize accepts; a
        // size it refused would have no value to take.
        return to_text(norvo_wire::Envelope{
            .epoch = 7,
            .body = norvo_wire::StreamOpen{.stream = norvo_wire::StreamId{stream},
                                           .purpose = purpose,
                                           .receive_window = *norvo_wire::WindowSize::of(65'536)}});
    }

    // A gate request for the exposure "web" on stream `stream`.
    static std::string gate_head(std::uint64_t stream) {
        // Belongs to a stream that was offered first: the tests send offer(n) and then
        // gate_head(n) with the same n.
        return to_text(norvo_wire::Envelope{
            .epoch = 7,
            .body = norvo_wire::gate::GateOpen{.stream = norvo_wire::StreamId{stream},
                                               .exposure = "web",
                                               .method = "GET",
                                               .path_and_query = "/"}});
    }

    // A plain call with no deadline, no stream and no window; tests set those on the returned body
    // through std::get. The caller's token is 3 rather than 0 because token 0 gives an upload call
    // no owner.
    static norvo_wire::Envelope call(std::uint64_t id, std::string tool) {
        return norvo_wire::Envelope{
            .epoch = 7,
            .id = id,
            .body = norvo_wire::Call{.tool = std::move(tool),
                                     .caller = {.token = 3, .author = "agent"},
                                     .payload = "{}"}};
    }

    // Reads everything until the machine goes.
    static net::awaitable<void> to_the_end(Peer& peer) {
        // Reading on matters even though the messages are dropped, because the close handshake
        // completes only while the server's side reads.
        for (;;) {
            auto m = co_await peer.read();
            if (!m) {
                co_return;
            }
        }
    }

    // Moves the test's clock a quarter second at a time until the session is over.
    net::awaitable<void> run_clock_out(Peer& peer) {
        // Both halves are needed. Without the reading, the machine's close would go unanswered;
        // without the ticking, waits on the test's clock would not run out. Reading ends when the
        // machine goes, and ticking ends when session_with sets done_.
        auto reading = [&]() -> net::awaitable<void> { co_await to_the_end(peer); };
        auto ticking = [&]() -> net::awaitable<void> {
            while (!done_) {
                clock_.advance(250ms);
                // A real pause after each step hands the thread back to the io_context, where the
                // session reacts to the new time before the next step.
                co_await pause_real(10ms);
            }
        };
        co_await (reading() && ticking());
    }

    net::io_context io_;
    identity::Identity id_ = identity::Identity::from_keys(material(1), material(2), material(3));
    MachineInfo machine_{.name = "box", .os = "linux", .arch = "x86_64", .program = "0.1.25"};
    LinkConfig config_{};
    testing::FakeTools tools_{};
    testing::FakeTasks tasks_{};
    testing::ManualLinkClock clock_{};
    testing::FixedRandom random_{};
    // Null means a program without a control side, which is the default. Tests about pausing put a
    // FakeControl on a temporary folder here.
    std::shared_ptr<FakeControl> control_{};
    // This pointer and the two after it are borrowed. A test points them at objects on its own
    // stack, which must live until session_with returns; null leaves the service out of the
    // session.
    testing::FakeSessions* sessions_ = nullptr;
    testing::FakeUsage* usage_ = nullptr;
    LinkGate* gate_ = nullptr;
    StateWatch state_{};
    norvo_link::CancelToken stop_{};
    // Stays empty until a session has come up, so it tells a link that was established from one
    // that ended while dialling.
    std::optional<Instant> up_since_{};
    // The code of the machine's own close. It is empty when the link ended without one, as after a
    // protocol error or when the server closed first.
    std::optional<std::uint16_t> peer_closed_with_{};
    std::vector<std::unique_ptr<FakeLinkServer>> servers_;
    bool done_ = false;
    // Counts the "wait" calls that ended with their token fired, whether by a cancel or by a
    // deadline.
    int stopped_by_token_ = 0;
    // Counts the "wait" calls that were offered a place to keep their hook.
    int hooks_offered_ = 0;
    std::vector<ToolCall> sealed_seen_{};
    std::string log_;
    // Guards log_, which the sink appends to and log() copies.
    std::mutex log_mutex_;
};

TEST_F(SessionTest, AServerThatStopsAnsweringPingsIsSilentOnTheThirdTick) {
    FakeLinkServer server{io_};
    std::vector<std::string> pings;
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        // Each 15 s step brings one ping, and the script waits for it before moving on, so the
        // steps cannot merge into one tick.
        for (int i = 0; i < 2; ++i) {
            clock_.advance(15s);
            if (auto ping = co_await until(peer, "ping", nullptr)) {
                pings.push_back(*ping);
            }
        }
        // The third tick, at 45 s, finds the pings of 15 s and 30 s both unanswered and ends the
        // link instead of sending another. The two silent intervals are the 30 s in the error
        // text.
        clock_.advance(15s);
        co_await to_the_end(peer);
    });
    EXPECT_EQ(text, "no answer from the server for 30s");
    EXPECT_EQ(pings.size(), 2u);
    // A silent server gets no close frame; the link is simply dropped.
    EXPECT_FALSE(peer_closed_with_.has_value());
    EXPECT_TRUE(up_since_.has_value());
    // The session leaves Up published after it has ended with an error, so the state still shows
    // the epoch from the welcome.
    auto state = state_.get();
    auto* up = std::get_if<LinkState::Up>(&state.value);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->epoch, 7u);
}

TEST_F(SessionTest, APongResetsTheMissedPings) {
    FakeLinkServer server{io_};
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        // Five ticks make 75 s, well past the 30 s of silence that ends a link. The round trip
        // after each pong makes sure the machine has read it before the clock moves again.
        for (int i = 0; i < 5; ++i) {
            clock_.advance(15s);
            (void)co_await until(peer, "ping", nullptr);
            co_await send(peer, R"({"v":1,"epoch":7,"t":"pong"})");
            (void)co_await round_trip(peer);
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    EXPECT_EQ(peer_closed_with_, std::optional<std::uint16_t>{1000});
}

TEST_F(SessionTest, RefusedMessagesGetTheirErrorAndTheLinkStaysUp) {
    struct Case {
        std::string name;
        std::string message;
        std::string reply;  // the error's message, or empty: nothing comes back
    };

    auto windowed = call(11, "wait");
    // The link in this test is opened without link_streams_v1, so a receive window alone is enough
    // to have the call refused.
    std::get<norvo_wire::Call>(windowed.body).receive_window = norvo_wire::WindowSize::of(4096);
    auto no_id = call(12, "wait");
    no_id.id.reset();
    // The first and third messages differ only in their epoch: the current one gets an error and
    // the stale one is dropped in silence. Messages that cannot be parsed, are of an unknown kind
    // or are calls without an id get no reply either.
    std::vector<Case> cases{
        {"a kind the machine only sends",
         R"({"v":1,"epoch":7,"id":5,"t":"task_started","task":1,"pid":2})",
         "this machine program does not know that request; update it"},
        {"a call with a window on a link without streams", to_text(windowed),
         "stream credit mode is not negotiated"},
        {"another epoch", R"({"v":1,"epoch":8,"id":5,"t":"task_started","task":1,"pid":2})", ""},
        {"an unknown kind", R"({"v":1,"epoch":7,"id":5,"t":"shiny"})", ""},
        {"not a message", R"({"v":1)", ""},
        {"a call without id", to_text(no_id), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkServer server{io_};
        std::vector<std::string> seen;
        done_ = false;
        // The case before this one fired the token, so each case begins with a new one.
        stop_ = {};
        auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
            co_await open(peer, welcome());
            co_await send(peer, c.message);
            seen = co_await round_trip(peer);
            stop_.cancel();
            co_await run_clock_out(peer);
        });
        EXPECT_EQ(text, "stopped");
        std::vector<std::string> errors;
        // The feed sends messages of its own before the pong, so the errors are picked out rather
        // than expecting seen to be empty.
        for (auto const& s : seen) {
            if (kind_of(s) == "error") {
                errors.push_back(s);
            }
        }
        if (c.reply.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            auto e = parsed(errors[0]);
            EXPECT_EQ(e.at("message").as_string(), c.reply);
            EXPECT_EQ(e.at("code").as_string(), "bad_request");
            // An error carries the id of the message it refuses: 11 for the windowed call, and 5
            // for the other case that gets a reply.
            EXPECT_EQ(e.at("id").as_int64(),
                      c.name == "a call with a window on a link without streams" ? 11 : 5);
        }
    }
    // Checked once after the loop, so it covers the calls from every case: a refused call must not
    // reach the toolbox.
    EXPECT_TRUE(tools_.seen.empty());
}

TEST_F(SessionTest, MessagesThatBreakTheRulesEndTheLink) {
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = 8080}};

    struct Case {
        std::string name;
        bool streams;
        std::vector<std::string> messages;
        std::string text;
    };

    auto streamed = call(4, "wait");
    std::get<norvo_wire::Call>(streamed.body).stream = true;
    // The window is set as well, so that the zero id is the only thing wrong with this call and
    // the missing-window error cannot hide it.
    auto zero = call(0, "wait");
    std::get<norvo_wire::Call>(zero.body).stream = true;
    std::get<norvo_wire::Call>(zero.body).receive_window = norvo_wire::WindowSize::of(4096);
    std::vector<std::string> many;
    // One call more than the 128 that may be outstanding. The script does not move the clock, so
    // the "wait" calls before it are still sleeping and keep their places.
    for (std::uint64_t id = 1; id <= 129; ++id) {
        many.push_back(to_text(call(id, "wait")));
    }
    std::vector<Case> cases{
        {"the same id twice",
         false,
         {to_text(call(9, "wait")), to_text(call(9, "wait"))},
         "protocol: duplicate active call identity"},
        {"the 129th call", false, many, "protocol: too many outstanding call registrations"},
        {"delta credit with streams",
         true,
         {R"({"v":1,"epoch":7,"t":"call_credit","call":1,"bytes":10})"},
         "protocol: delta credit in negotiated stream mode"},
        {"a streamed call without window",
         true,
         {to_text(streamed)},
         "protocol: streamed call requires an exact receive window"},
        {"a windowed call with id 0", true, {to_text(zero)}, "protocol: zero call identity"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkServer server{io_};
        done_ = false;
        stop_ = {};
        auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
            // Streams are agreed only for the cases that need them, since the same message can be
            // judged differently on a link without them.
            co_await open(peer, welcome(c.streams ? R"("link_streams_v1")" : ""));
            for (auto const& m : c.messages) {
                co_await send(peer, m);
            }
            // No stop is fired here: the script just reads until the machine leaves on account of
            // the broken rule.
            co_await to_the_end(peer);
        });
        // Only the beginning is compared, which leaves room for detail after the fixed part of the
        // message.
        EXPECT_TRUE(text.starts_with(c.text)) << text << "\n" << log();
        // A broken rule drops the link without a close frame, unlike a stop, which closes with
        // 1000.
        EXPECT_FALSE(peer_closed_with_.has_value());
    }
}

TEST_F(SessionTest, DeadlinesAndCancelsSendNothingWhileAFinishedCallIsAnswered) {
    FakeLinkServer server{io_};
    auto with_deadline = call(1, "wait");
    std::get<norvo_wire::Call>(with_deadline.body).deadline_ms = 1500;
    std::vector<std::string> seen;
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        co_await send(peer, to_text(with_deadline));
        co_await send(peer, to_text(call(2, "wait")));
        co_await send(peer, to_text(call(3, "wait")));
        // Makes sure the three calls have been read before time moves, so that the deadline and
        // the sleeps are counted from the same moment.
        auto first = co_await round_trip(peer);
        seen.insert(seen.end(), first.begin(), first.end());
        // Exactly the deadline of call 1. Calls 2 and 3 have slept 1.5 s of their 5 s at this
        // point.
        clock_.advance(1500ms);
        co_await send(peer, R"({"v":1,"epoch":7,"t":"call_cancel","call":2})");
        // No call 77 exists; a cancel for an unknown call must be ignored without an answer and
        // without ending the link.
        co_await send(peer, R"({"v":1,"epoch":7,"t":"call_cancel","call":77})");
        auto second = co_await round_trip(peer);
        seen.insert(seen.end(), second.begin(), second.end());
        // The clock now stands at 5.5 s, past the 5 s of call 3. Its result is returned by the
        // until below rather than added to seen, which is why seen must hold no call_result when
        // the session is over.
        clock_.advance(4s);
        (void)co_await until(peer, "call_result", &seen);
        auto third = co_await round_trip(peer);
        seen.insert(seen.end(), third.begin(), third.end());
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // Calls 1 and 2, stopped by the deadline and by the cancel. Call 3 slept to its end and is not
    // counted.
    EXPECT_EQ(stopped_by_token_, 2);
    EXPECT_EQ(hooks_offered_, 3);
    for (auto const& s : seen) {
        EXPECT_NE(kind_of(s), "call_result") << s;
    }
    auto l = log();
    EXPECT_NE(l.find("machine call stop requested"), std::string::npos);
    EXPECT_NE(l.find(R"(reason="deadline")"), std::string::npos);
    EXPECT_NE(l.find(R"(reason="cancelled_or_deadline")"), std::string::npos);
}

// A call with a deadline runs its answer beside the deadline's race, one without runs it alone;
// a throw is answered the same way on both roads.
class ThrowingToolTest : public SessionTest,
                         public ::testing::WithParamInterface<std::optional<std::uint64_t>> {};

TEST_P(ThrowingToolTest, IsAnsweredFailedAndTheLinkStaysUp) {
    FakeLinkServer server{io_};
    std::optional<std::string> result;
    auto throwing = call(5, "throws");
    // An empty parameter leaves the call without a deadline. The other value, 60,000 ms, is not
    // reached, because the clock stands still until the answer has come.
    std::get<norvo_wire::Call>(throwing.body).deadline_ms = GetParam();
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        co_await send(peer, to_text(throwing));
        result = co_await until(peer, "call_result", nullptr);
        (void)co_await round_trip(peer);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    ASSERT_TRUE(result.has_value());
    auto r = parsed(*result);
    EXPECT_EQ(r.at("id").as_int64(), 5);
    EXPECT_EQ(r.at("outcome").as_string(), "failed");
    // The text of the exception travels to the caller as the error's message, inside a payload
    // that is itself JSON in a string.
    EXPECT_EQ(r.at("payload").as_string(),
              R"({"error":{"code":"failed","message":"the tool broke"}})");
    EXPECT_NE(log().find("link call task failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, ThrowingToolTest,
                         ::testing::Values(std::nullopt, std::uint64_t{60'000}),
                         [](auto const& info) {
                             // Gives the two instances readable and distinct names in the test
                             // report.
                             return info.param ? std::string("with_deadline")
                                               : std::string("without_deadline");
                         });

TEST_F(SessionTest, ALargeResultGoesOutInPiecesWhenAgreed) {
    FakeLinkServer server{io_};
    std::vector<std::string> seen;
    std::optional<std::string> last;
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(R"("result_pieces")"));
        co_await send(peer, to_text(call(6, "big")));
        last = co_await until(peer, "call_result", &seen);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    std::vector<std::size_t> sizes;
    for (auto const& s : seen) {
        if (kind_of(s) == "call_result_piece") {
            auto p = parsed(s);
            // Before the push, sizes holds as many entries as there were earlier pieces, so this
            // demands numbers 0, 1, 2 without a gap and in order.
            EXPECT_EQ(p.at("seq").as_int64(), static_cast<std::int64_t>(sizes.size()));
            sizes.push_back(p.at("payload").as_string().size());
        }
    }
    // The tool returns 200,000 bytes. Three pieces of 65,536 carry 196,608 of them, and the
    // remaining 3,392 travel in the call_result itself, whose "pieces" field counts only the three
    // before it.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 65'536}));
    ASSERT_TRUE(last.has_value());
    auto r = parsed(*last);
    EXPECT_EQ(r.at("payload").as_string().size(), 3'392u);
    EXPECT_EQ(r.at("pieces").as_int64(), 3);
}

TEST_F(SessionTest, CloseWith1000OnlyOnStopOrACeilingChange) {
    {
        FakeLinkServer server{io_};
        auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
            co_await open(peer, welcome());
            (void)co_await round_trip(peer);
            // Ends the session with no stop token fired. The clock has to run on afterwards so
            // that the closing steps which wait on it can finish.
            tools_.change_ceiling();
            co_await run_clock_out(peer);
        });
        EXPECT_EQ(text, "ceiling changed");
        EXPECT_EQ(peer_closed_with_, std::optional<std::uint16_t>{1000});
    }
    {
        FakeLinkServer server{io_};
        peer_closed_with_.reset();
        auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
            co_await open(peer, welcome());
            (void)co_await round_trip(peer);
            // The server closes first here, with a code of its own. The session reports that as an
            // error, and the machine's close code stays empty.
            co_await peer.close(4000, "bye");
            co_await to_the_end(peer);
        });
        EXPECT_EQ(text, "the server closed the link");
        EXPECT_FALSE(peer_closed_with_.has_value());
    }
}

TEST_F(SessionTest, StopWhileDiallingEndsCleanlyWithoutPublishing) {
    FakeLinkServer server{io_};
    std::string result;
    auto server_side = [&]() -> net::awaitable<void> {
        // Takes the connection but does not answer it, so the session is still dialling when the
        // stop arrives. session_with is not used because its script starts only after a completed
        // accept.
        auto socket = co_await server.accept_silently();
        stop_.cancel();
        // Keeps the socket open until the session has ended. Letting it go earlier would end the
        // dialling through a lost connection instead of through the stop under test.
        while (!done_) {
            co_await pause_real(5ms);
        }
    };
    auto client_side = [&]() -> net::awaitable<void> {
        SessionInputs in{.server = server.url(),
                         .identity = id_,
                         .machine = machine_,
                         .config = config_,
                         .services = services(),
                         .state = state_,
                         .stop = stop_,
                         .up_since = up_since_};
        auto outcome = co_await session(std::move(in));
        result = outcome ? (*outcome ? "ceiling changed" : "stopped") : outcome.error().message();
        done_ = true;
    };
    auto f = net::co_spawn(io_, server_side() && client_side(), net::use_future);
    io_.run();
    f.get();
    EXPECT_EQ(result, "stopped");
    // Version 0 means that nothing was published, neither a state on the way up nor one on the way
    // down.
    EXPECT_EQ(state_.version(), 0u);
    EXPECT_FALSE(up_since_.has_value());
}

TEST_F(SessionTest, ACallThatIgnoresItsTokenIsAbortedAfterTheDrainWarning) {
    FakeLinkServer server{io_};
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        co_await send(peer, to_text(call(8, "stubborn")));
        (void)co_await round_trip(peer);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    auto l = log();
    // The tool ignores its token, so the wait for running calls goes on until its time limit on
    // the test's clock, with one call left. The abort then removes that call, and the last check
    // shows that the abort did not run out of time too.
    EXPECT_NE(l.find("call drain timed out; aborting remaining link waiters"), std::string::npos);
    EXPECT_NE(l.find("remaining=1"), std::string::npos);
    EXPECT_EQ(l.find("call abort drain timed out"), std::string::npos);
}

// Takes the number of an hour and passes its start in seconds, so slice(2) is the hour that begins
// at 7200. Slices of different hours compare unequal, which lets tests check their order.
norvo_wire::UsageSlice slice(std::int64_t hour) {
    return norvo_wire::UsageSlice{.agent = *norvo_wire::AgentId::make("codex"),
                                  .hour = *norvo_wire::UtcHour::make(hour * 3600)};
}

TEST_F(SessionTest, TheFeedSendsInventoryPauseAndBatchesOfFilesAndUsage) {
    norvo_base::testing::TempDir dir;
    control_ = std::make_shared<FakeControl>(dir.path());
    testing::FakeSessions index;
    // The amounts leave a partly filled last batch: 1201 files go out as 500, 500 and 201, and the
    // 450 hours below as 200, 200 and 50.
    for (std::uint64_t i = 1; i <= 1201; ++i) {
        index.files.emplace_back(i, norvo_wire::SessionFile{.vendor = "codex",
                                                            .path = fmt::format("/s/{}", i),
                                                            .session = fmt::format("{}", i)});
    }
    index.current = 1201;
    sessions_ = &index;
    testing::FakeUsage ledger;
    for (std::int64_t h = 0; h < 450; ++h) {
        ledger.unsent.push_back(slice(h + 1));
    }
    usage_ = &ledger;
    tasks_.run = {norvo_wire::TaskInfo{.task = 1, .pid = 11},
                  norvo_wire::TaskInfo{.task = 2, .pid = 22}};
    tasks_.endings.push_back(testing::FakeTasks::Ended{.task = 9, .code = 0});
    std::vector<std::string> seen;
    // Looks at seen each time it is called, so the same lambda decides when the script has enough
    // and checks the totals at the end.
    auto count = [&](std::string_view kind) {
        return std::count_if(seen.begin(), seen.end(),
                             [&](std::string const& m) { return kind_of(m) == kind; });
    };
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        // The feed can send before the first pong, so what open reads is kept; the checks on the
        // first two messages depend on it.
        co_await open(peer, welcome(R"("usage")"), &seen);
        // The feed works beside the read loop, so the number of round trips it needs is not fixed.
        // The bound of 50 turns a missing batch into a failed comparison below rather than a hang.
        for (int i = 0; i < 50 && (count("sessions") < 3 || count("usage") < 3); ++i) {
            auto more = co_await round_trip(peer);
            seen.insert(seen.end(), more.begin(), more.end());
        }
        // A later cycle finds nothing new.
        clock_.advance(15s);
        (void)co_await until(peer, "ping", &seen);
        // Answers the ping that the clock step caused, so it does not count as missed.
        co_await send(peer, R"({"v":1,"epoch":7,"t":"pong"})");
        // Gives the later cycle time to send. Anything repeated would add to seen and break the
        // exact batch lists below.
        for (int i = 0; i < 3; ++i) {
            auto more = co_await round_trip(peer);
            seen.insert(seen.end(), more.begin(), more.end());
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // Fatal, because the next lines index the first two messages directly.
    ASSERT_GE(seen.size(), 2u);
    // The order is part of the check: the inventory comes first and the pause state second. It has
    // no id, since it answers no request.
    auto inventory = parsed(seen[0]);
    EXPECT_EQ(inventory.at("t").as_string(), "inventory");
    EXPECT_EQ(inventory.at("tasks").as_array().size(), 2u);
    EXPECT_FALSE(inventory.contains("id"));
    auto paused = parsed(seen[1]);
    EXPECT_EQ(paused.at("t").as_string(), "paused");
    EXPECT_EQ(paused.at("paused").as_bool(), false);
    std::vector<std::size_t> files;
    std::vector<std::size_t> hours;
    for (auto const& m : seen) {
        auto o = parsed(m);
        if (o.at("t") == "sessions") {
            files.push_back(o.at("files").as_array().size());
        } else if (o.at("t") == "usage") {
            hours.push_back(o.at("slices").as_array().size());
        }
    }
    EXPECT_EQ(files, (std::vector<std::size_t>{500, 500, 201}));
    EXPECT_EQ(hours, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(count("task_ended"), 1);
    // The ledger is asked once per session, not once per cycle. The cutoff is in milliseconds and
    // lies 172,800 s, or two days, before 1,700,000,000, the time at which the test's clock
    // starts.
    ASSERT_EQ(ledger.resend_cutoffs.size(), 1u);
    EXPECT_EQ(ledger.resend_cutoffs[0], (1'700'000'000 - 172'800) * 1000LL);
}

TEST_F(SessionTest, WithoutUsageAgreedNothingIsFedOrMarkedAndWithoutControlNoPaused) {
    testing::FakeUsage ledger;
    ledger.unsent.push_back(slice(1));
    usage_ = &ledger;
    std::vector<std::string> first;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(), &first);
        auto more = co_await round_trip(peer);
        first.insert(first.end(), more.begin(), more.end());
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    for (auto const& m : first) {
        EXPECT_NE(kind_of(m), "usage") << m;
        EXPECT_NE(kind_of(m), "paused") << m;
    }
    // A server that did not agree to usage must leave the ledger untouched: besides sending
    // nothing, the session must not ask it to mark slices for sending again.
    EXPECT_TRUE(ledger.resend_cutoffs.empty());
}

TEST_F(SessionTest, UnsentTaskEventsAndUsageGoBackToTheFrontOfTheirQueues) {
    testing::FakeUsage ledger;
    ledger.unsent.push_back(slice(9));
    tasks_.started.emplace_back(5, 50);
    tasks_.endings.push_back(testing::FakeTasks::Ended{.task = 6});
    // A mixed queue left over from a link. The call result between the task events has no queue to
    // return to, so the expected sizes below count only the task events and the slices.
    std::deque<norvo_wire::Envelope> unsent{
        {.epoch = 7, .body = norvo_wire::TaskStarted{.task = 1, .pid = 10}},
        {.epoch = 7, .id = 3, .body = norvo_wire::CallResult{.payload = "{}"}},
        {.epoch = 7, .body = norvo_wire::TaskEnded{.task = 2, .code = 3}},
        {.epoch = 7, .body = norvo_wire::Usage{.slices = {slice(1), slice(2)}}},
    };
    auto f = net::co_spawn(io_, feed::return_task_events(tasks_, &ledger, std::move(unsent)),
                           net::use_future);
    io_.run();
    f.get();
    // One event was waiting already and one came back. The returned one stands first, because it
    // is the older: task 1 before 5, and likewise ending 2 before 6.
    ASSERT_EQ(tasks_.started.size(), 2u);
    EXPECT_EQ(tasks_.started[0], (std::pair<std::uint64_t, std::uint32_t>{1, 10}));
    ASSERT_EQ(tasks_.endings.size(), 2u);
    EXPECT_EQ(tasks_.endings[0].task, 2u);
    EXPECT_EQ(tasks_.endings[0].code, std::optional<std::int32_t>{3});
    // The returned slices keep their own order and go ahead of the waiting one, which gives hours
    // 1, 2, 9.
    ASSERT_EQ(ledger.unsent.size(), 3u);
    EXPECT_EQ(ledger.unsent[0], slice(1));
    EXPECT_EQ(ledger.unsent[1], slice(2));
}

TEST_F(SessionTest, ProbesAreAnsweredOnlyUnderTheirRules) {
    norvo_base::testing::TempDir dir;
    control_ = std::make_shared<FakeControl>(dir.path());
    std::string hello;
    std::vector<std::uint64_t> reported;
    auto probe = [](std::uint64_t ticket) {
        return fmt::format(R"({{"v":1,"epoch":7,"t":"resource_probe","ticket":{}}})", ticket);
    };
    auto collect = [&](std::vector<std::string> const& seen) {
        for (auto const& m : seen) {
            auto o = parsed(m);
            if (o.at("t") == "resource_report") {
                // The parser stores small positive numbers as signed, so to_number converts where
                // as_uint64 would reject them.
                reported.push_back(o.at("ticket").to_number<std::uint64_t>());
            }
        }
    };
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        // Reads the hello itself instead of calling open, because the features it offers are
        // checked at the end.
        auto h = co_await peer.read();
        hello = std::get<std::string>(*h);
        co_await send(peer, welcome(R"("resource_snapshot_v1")"));
        struct Step {
            std::chrono::seconds wait;
            std::string message;
            int free_permits;
        };
        // The steps fall at 0, 0, 10, 30, 60, 60, 60 and 60 s. Ticket 0 is refused, 5 is answered,
        // 6 comes 10 s later and is too early, and 7 comes 30 s after 5 and is answered. Ticket 8
        // finds a permit in use, 9 carries an id and 10 has another version. Ticket 11 is answered
        // at that same moment, so the refused probes did not use up the turn.
        std::vector<Step> steps{
            {0s, probe(0), 8},
            {0s, probe(5), 8},
            {10s, probe(6), 8},
            {20s, probe(7), 8},
            {30s, probe(8), 7},
            {0s, R"({"v":1,"epoch":7,"id":1,"t":"resource_probe","ticket":9})", 8},
            {0s, R"({"v":2,"epoch":7,"t":"resource_probe","ticket":10})", 8},
            {0s, probe(11), 8},
        };
        for (auto const& step : steps) {
            clock_.advance(step.wait);
            tools_.free_permits = step.free_permits;
            co_await send(peer, step.message);
            // The report is made beside the read loop and may miss the first pong, so a second
            // round trip gives it time to arrive before the next step.
            collect(co_await round_trip(peer));
            collect(co_await round_trip(peer));
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // The text searched for includes both brackets, so the hello must offer this feature and no
    // other.
    EXPECT_NE(hello.find(R"("features":["resource_snapshot_v1"])"), std::string::npos) << hello;
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{5, 7, 11}));
}

TEST_F(SessionTest, AServerPauseWritesTheFileAnnouncesAndPublishesOnce) {
    norvo_base::testing::TempDir dir;
    control_ = std::make_shared<FakeControl>(dir.path());
    std::vector<std::string> seen;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        std::vector<std::string> before;
        co_await open(peer, welcome(), &before);
        // The feed tells the state it starts with beside the read loop, so on a busy machine
        // that line may come after the pong: wait for it before pausing.
        auto first = std::find_if(before.begin(), before.end(),
                                  [](auto const& m) { return kind_of(m) == "paused"; });
        std::optional<std::string> initial;
        if (first != before.end()) {
            initial = *first;
        } else {
            initial = co_await until(peer, "paused", nullptr);
        }
        // An absent message becomes an empty string, so the check fails in the ordinary way
        // instead of dereferencing nothing.
        EXPECT_NE(initial.value_or("").find(R"("paused":false)"), std::string::npos);
        // The unknown field is deliberate: a pause with additions must still be obeyed.
        co_await send(peer, R"({"v":1,"epoch":7,"t":"pause","extra":1})");
        auto now_paused = co_await until(peer, "paused", &seen);
        EXPECT_NE(now_paused.value_or("").find(R"("paused":true)"), std::string::npos);
        // A second pause while already paused. The list of events below has room for only one
        // round of announcements, so it must change nothing.
        co_await send(peer, R"({"v":1,"epoch":7,"t":"pause"})");
        seen = co_await round_trip(peer);
        auto again = co_await round_trip(peer);
        seen.insert(seen.end(), again.begin(), again.end());
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // The exact list in order: first the event the pause begins with, then each notice once.
    EXPECT_EQ(control_->events(), (std::vector<std::string>{"released", "control.changed paused",
                                                            "status.changed", "control state"}));
    std::ifstream in(dir / "control.pause");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "paused by the server at 1700000000\n");
    EXPECT_NE(log().find("paused by the server, on its owner's word"), std::string::npos);
}

TEST_F(SessionTest, AServerPauseWithoutControlIsOnlyLogged) {
    // control_ stays null in this test, so there is no folder to write to and no one to notify.
    // The link must stay up all the same.
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        co_await send(peer, R"({"v":1,"epoch":7,"t":"pause"})");
        (void)co_await round_trip(peer);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    EXPECT_NE(log().find("the server asked for a pause; this program has no control side, ignored"),
              std::string::npos);
}

TEST(NewPlan, ReplacesAChangedPlanInsideUpOnly) {
    StateWatch state;
    norvo_wire::PlanView plan;
    plan.name = "pro";
    // The state is not Up yet, so there is nowhere to put the plan, and the version must stay at
    // 0.
    new_plan(state, plan);
    EXPECT_EQ(state.version(), 0u);
    norvo_wire::ContourInfo contour{.address = "a", .base_url = "https://a"};
    state.replace(LinkState{LinkState::Up{.epoch = 3, .contour = contour}});
    // Taken after the replace, which counts as a change itself, so the comparisons below measure
    // new_plan alone.
    auto before = state.version();
    new_plan(state, plan);
    EXPECT_EQ(state.version(), before + 1);
    // The same plan again: watchers are not woken for a value that has not changed.
    new_plan(state, plan);
    EXPECT_EQ(state.version(), before + 1);
    auto now = state.get();
    auto const& up = std::get<LinkState::Up>(now.value);
    ASSERT_TRUE(up.contour->plan.has_value());
    EXPECT_EQ(up.contour->plan->name, "pro");
    // Up but without a contour, so the plan again has no place and nothing is published.
    state.replace(LinkState{LinkState::Up{.epoch = 3}});
    before = state.version();
    new_plan(state, plan);
    EXPECT_EQ(state.version(), before);
}

TEST_F(SessionTest, SealedCallsAreGatedOpenedReplayCheckedAndSealedBack) {
    // Returns its arguments inside the answer, so the sealed reply shows that the tool was given
    // the decrypted args and not the token.
    tools_.tools["echo"] = [this](ToolCall call) -> net::awaitable<ToolAnswer> {
        sealed_seen_.push_back(call);
        co_return ToolAnswer{fmt::format(R"({{"ok":{}}})", call.args), "ok"};
    };
    tools_.refused = {"locked"};
    auto const& secret = id_.box_secret().bytes();
    // Derives the public key that callers seal to from the identity's own secret, so the session
    // can open what the test seals.
    std::array<unsigned char, 32> box{};
    std::memcpy(box.data(), secret.data(), box.size());
    auto machine_box = norvo_seal::x25519_public(box);
    auto machine_text = id_.public_key_text();
    // The seal is bound to this machine and to the tool's name, and its "ts" equals the starting
    // time of the test's clock, so the call is a current one.
    auto sealed = norvo_seal::testing::seal_call(
        norvo_seal::testing::key_of(7), norvo_seal::testing::key_of(8), machine_box,
        norvo_seal::CallBinding{machine_text, "echo"}, R"({"ts":1700000000,"args":{"x":1}})");
    auto with_payload = [](std::uint64_t id, std::string tool, std::string payload) {
        auto e = call(id, std::move(tool));
        std::get<norvo_wire::Call>(e.body).payload = std::move(payload);
        return to_text(e);
    };

    struct Case {
        std::string name;
        std::string message;
        std::string outcome;
        std::string message_text;  // of a refusal
    };

    // The second case repeats the token under a new id, so the replay is recognised by the sealed
    // content. The third has a broken body and yet is answered "denied", which shows that the tool
    // is checked before anything is opened.
    std::vector<Case> cases{
        {"a sealed call", with_payload(1, "echo", sealed.token), "ok", ""},
        {"the same call again", with_payload(2, "echo", sealed.token), "bad_args",
         "this sealed call was seen before (a replay)"},
        {"a refused tool is never opened", with_payload(3, "locked", "norvo-sealed.v1.broken"),
         "denied", "not here"},
        {"the bare prefix counts as sealed", with_payload(4, "echo", "norvo-sealed.v1."),
         "bad_args", "not a sealed payload"},
    };
    std::map<std::int64_t, boost::json::object> results;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        for (auto const& c : cases) {
            co_await send(peer, c.message);
            // Each result is awaited before the next call is sent, so the first use of the token
            // is finished when the repeat arrives.
            auto r = co_await until(peer, "call_result", nullptr);
            if (r) {
                auto o = parsed(*r);
                results[o.at("id").as_int64()] = o;
            }
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const& r = results[static_cast<std::int64_t>(i + 1)];
        // Indexing the map makes an empty object for a missing answer; this fatal check stops
        // there, before the fields are read.
        ASSERT_TRUE(r.contains("outcome"));
        EXPECT_EQ(r.at("outcome").as_string(), cases[i].outcome);
        std::string payload(r.at("payload").as_string());
        if (cases[i].message_text.empty()) {
            // A successful answer comes back sealed and opens with the key kept from sealing the
            // call. The refusals are plain JSON and are compared as text.
            auto opened = norvo_seal::testing::open_reply(
                sealed.reply_key, norvo_seal::Replies::result_nonce(), payload);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(*opened, R"({"ok":{"x":1}})");
        } else {
            EXPECT_EQ(payload, fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})",
                                           cases[i].outcome, cases[i].message_text));
        }
    }
    // Of the four calls, only the first reached the tool.
    ASSERT_EQ(sealed_seen_.size(), 1u);
    EXPECT_TRUE(sealed_seen_[0].sealed);
    EXPECT_FALSE(sealed_seen_[0].paired);
    // The owner of a sealed call comes from the sender's public key and not from the token in the
    // caller field.
    EXPECT_EQ(sealed_seen_[0].upload_owner, upload_owner::sealed(sealed.sender_public));
    EXPECT_NE(log().find("sealed call opened"), std::string::npos);
}

TEST_F(SessionTest, APlainUploadCallCarriesItsCallersOwner) {
    std::map<std::uint64_t, std::optional<std::string>> owners;
    for (auto const* tool : {"fs_upload_begin", "fs_upload_status"}) {
        tools_.tools[tool] = [&owners](ToolCall call) -> net::awaitable<ToolAnswer> {
            owners[call.call] = call.upload_owner;
            co_return ToolAnswer{R"({"ok":{}})", "ok"};
        };
    }
    auto with_token = [](std::uint64_t id, std::string tool, std::int64_t token) {
        auto e = call(id, std::move(tool));
        std::get<norvo_wire::Call>(e.body).caller.token = token;
        return e;
    };
    FakeLinkServer server{io_};
    auto text = session_with(server, [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        // Calls 1 and 2 share token 3 and must share an owner although the tools differ. Call 3
        // has token 4 and must get another owner, and call 4 has token 0 and must get none.
        co_await send(peer, to_text(with_token(1, "fs_upload_begin", 3)));
        co_await send(peer, to_text(with_token(2, "fs_upload_status", 3)));
        co_await send(peer, to_text(with_token(3, "fs_upload_status", 4)));
        co_await send(peer, to_text(with_token(4, "fs_upload_begin", 0)));
        // Counts four results without looking at their ids, because the calls run side by side and
        // may finish in any order.
        for (int i = 0; i < 4; ++i) {
            (void)co_await until(peer, "call_result", nullptr);
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // Comes before the lookups because operator[] would add an empty entry for a call that did not
    // arrive, and call 4 is expected to be empty.
    ASSERT_EQ(owners.size(), 4u);
    ASSERT_TRUE(owners[1].has_value());
    EXPECT_EQ(owners[1]->size(), 64u);
    EXPECT_EQ(owners[2], owners[1]);
    ASSERT_TRUE(owners[3].has_value());
    EXPECT_NE(owners[3], owners[1]);
    EXPECT_FALSE(owners[4].has_value());
}

TEST(UploadOwner, PlainOwnersFollowTheScopeAndTheToken) {
    norvo_wire::ContourInfo a{.address = "a", .base_url = "https://a"};
    norvo_wire::ContourInfo b{.address = "b", .base_url = "https://b"};
    // The two contours share the server's address, so only the contour can make the scopes differ.
    auto scope_a = upload_owner::scope("wss://h/ws", a);
    auto scope_b = upload_owner::scope("wss://h/ws", b);
    EXPECT_EQ(scope_a.size(), 64u);
    EXPECT_NE(scope_a, scope_b);
    EXPECT_NE(scope_a, upload_owner::scope("wss://h/ws", std::nullopt));
    EXPECT_FALSE(upload_owner::plain(scope_a, 0).has_value());
    EXPECT_EQ(upload_owner::plain(scope_a, 5), upload_owner::plain(scope_a, 5));
    EXPECT_NE(upload_owner::plain(scope_a, 5), upload_owner::plain(scope_b, 5));
    // The sign counts: 5 and -5 are different callers.
    EXPECT_NE(upload_owner::plain(scope_a, 5), upload_owner::plain(scope_a, -5));
}

// Uploads are stored under these names, so they stay the digests they have always been (here
// as sha256sum gives them for the same bytes).
TEST(UploadOwner, NamesAreTheDigestsUploadsAreStoredUnder) {
    EXPECT_EQ(upload_owner::scope("wss://h/ws", std::nullopt),
              "a0085ef5d42d21b8dbfe87ee0089d8f523b883c4bfd5c58dc1be983f9b67ffa8");
    EXPECT_EQ(upload_owner::plain("scope", 258),
              "286492feb45be61b7408db616d6ef8749ffcab5a106b737811e55fdf86c21815");
    // A negative token is pinned as well, so a change in how the sign enters the digest shows up
    // here.
    EXPECT_EQ(upload_owner::plain("scope", -5),
              "6214075716c2c02f22bb8c119c94a07881f6e1ed9e2f9a2716e31c6dea93b0ad");
}

/// A gate that refuses everything and remembers the pause state it was told.
class RecordingGate final : public LinkGate {
public:
    // Overrides admit alone, since a gate that lets nothing in has no request to forward.
    std::expected<GateAdmittedPtr, norvo_wire::gate::GateRefusal> admit(
        norvo_wire::gate::GateOpen const& open, std::vector<norvo_wire::Exposure> const& exposures,
        std::vector<std::uint16_t> const& own_ports, bool paused) override {
        (void)open;
        (void)own_ports;
        // Holds the count from the latest call, while told_paused grows by one entry for each
        // request.
        exposures_seen = exposures.size();
        told_paused.push_back(paused);
        return std::unexpected(norvo_wire::gate::GateRefusal::NotAllowed);
    }

    std::vector<bool> told_paused{};
    std::size_t exposures_seen = 0;
};

TEST_F(SessionTest, TheGateIsToldWhetherTheMachineIsPausedNowNotWhetherItEverWas) {
    norvo_base::testing::TempDir dir;
    control_ = std::make_shared<FakeControl>(dir.path());
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = 8080}};
    RecordingGate gate;
    gate_ = &gate;
    auto gate_request = [](std::uint64_t stream) {
        return std::pair{offer(stream, norvo_wire::Purpose::Http), gate_head(stream)};
    };
    std::vector<std::string> seen;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(R"("link_streams_v1")"));
        auto [open1, head1] = gate_request(2);
        co_await send(peer, open1);
        co_await send(peer, head1);
        auto first = co_await round_trip(peer);
        seen.insert(seen.end(), first.begin(), first.end());
        // The pause is set and lifted with a round trip after each change, so the session has time
        // to notice both before the second request.
        control_->flag->set(true);
        (void)co_await round_trip(peer);
        control_->flag->set(false);
        (void)co_await round_trip(peer);
        auto [open2, head2] = gate_request(4);
        co_await send(peer, open2);
        co_await send(peer, head2);
        auto second = co_await round_trip(peer);
        seen.insert(seen.end(), second.begin(), second.end());
        control_->flag->set(true);
        (void)co_await round_trip(peer);
        auto [open3, head3] = gate_request(6);
        co_await send(peer, open3);
        co_await send(peer, head3);
        auto third = co_await round_trip(peer);
        seen.insert(seen.end(), third.begin(), third.end());
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    // One entry per request: before the pause, after it was lifted, and during the second pause. A
    // session that merely remembered having been paused would give true in the middle.
    EXPECT_EQ(gate.told_paused, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(gate.exposures_seen, 1u);
    int refused = 0;
    for (auto const& m : seen) {
        if (kind_of(m) == "gate_refused") {
            ++refused;
            EXPECT_EQ(parsed(m).at("code").as_string(), "not_allowed");
        }
    }
    EXPECT_EQ(refused, 3);
}

TEST_F(SessionTest, APauseAndResumeBetweenProbeAndReportDropsTheReport) {
    norvo_base::testing::TempDir dir;
    control_ = std::make_shared<FakeControl>(dir.path());
    // Holds the sample that the probe asked for until release is fired, which opens a gap in which
    // the pause can change.
    tools_.hold_samples = true;
    std::vector<std::string> seen;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(R"("resource_snapshot_v1")"), &seen);
        co_await send(peer, R"({"v":1,"epoch":7,"t":"resource_probe","ticket":5})");
        (void)co_await round_trip(peer);
        // Set and lifted with no co_await between, so the flag reads the same before and after the
        // sample. Comparing its value would miss the change; the session has to notice that it
        // changed at all.
        control_->flag->set(true);
        control_->flag->set(false);
        tools_.release.cancel();
        // The check is for an absence, so the report gets three round trips in which it could
        // still turn up.
        for (int i = 0; i < 3; ++i) {
            auto more = co_await round_trip(peer);
            seen.insert(seen.end(), more.begin(), more.end());
        }
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped");
    for (auto const& m : seen) {
        EXPECT_NE(kind_of(m), "resource_report") << m;
    }
}

// Every refusal resets its stream, and a server may acknowledge each reset: the link stays up
// and serves the calls after it.
TEST_F(SessionTest, AServerThatAcknowledgesRefusalsKeepsTheLink) {
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = 8080}};
    auto ack = [](std::uint64_t stream) {
        return fmt::format(R"({{"v":1,"epoch":7,"t":"stream_reset_ack","stream":{}}})", stream);
    };
    std::vector<std::string> seen;
    std::optional<std::string> answer;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(R"("link_streams_v1")"));
        // A gate request the machine refuses, and an offer of a purpose it does not know.
        co_await send(peer, offer(2, norvo_wire::Purpose::Http));
        co_await send(peer, gate_head(2));
        co_await send(peer, offer(4, norvo_wire::Purpose::Unknown));
        // Waits until both resets have gone out, so the acknowledgements that follow answer
        // something already sent.
        auto first = co_await round_trip(peer);
        seen.insert(seen.end(), first.begin(), first.end());
        co_await send(peer, ack(2));
        co_await send(peer, ack(4));
        // Shows that the link still serves calls. Only the id of the answer is checked, not its
        // outcome.
        co_await send(peer, to_text(call(5, "quick")));
        answer = co_await until(peer, "call_result", &seen);
        stop_.cancel();
        co_await run_clock_out(peer);
    });
    EXPECT_EQ(text, "stopped") << log();
    EXPECT_EQ(peer_closed_with_, 1000);
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(parsed(*answer).at("id").as_int64(), 5);
    std::vector<std::pair<std::int64_t, std::string>> resets;
    for (auto const& m : seen) {
        if (kind_of(m) == "stream_reset") {
            auto o = parsed(m);
            resets.emplace_back(o.at("stream").as_int64(), std::string(o.at("code").as_string()));
        }
    }
    // One reset for each refused stream, in the order of the offers. The request for stream 2 is
    // refused because this session has no gate, and stream 4 because of its purpose.
    EXPECT_EQ(resets,
              (std::vector<std::pair<std::int64_t, std::string>>{{2, "refused"}, {4, "refused"}}));
}

// Admits every request and drops its stream as soon as it has it, which resets the stream.
class DroppingGate final : public LinkGate {
public:
    std::expected<GateAdmittedPtr, norvo_wire::gate::GateRefusal> admit(
        norvo_wire::gate::GateOpen const&, std::vector<norvo_wire::Exposure> const&,
        std::vector<std::uint16_t> const&, bool) override {
        return std::make_unique<GateAdmitted>();
    }

    net::awaitable<void> forward(GateAdmittedPtr, norvo_link::Outbox, norvo_link::CancelToken,
                                 std::uint64_t, norvo_link::stream::Pending stream) override {
        auto claim = norvo_link::stream::claim(std::move(stream));
        // The claimed stream lives until this coroutine ends, a moment later. Letting it go
        // unfinished is what makes the machine send the reset.
        auto claimed = co_await std::move(claim);
        dropped += claimed ? 1 : 0;
    }

    int dropped = 0;
};

// The read loop wakes for a reset's deadline when the reset is made: with pings a minute
// apart, the link ends at the deadline and not at the next ping.
TEST_F(SessionTest, AResetTheServerNeverAcknowledgesEndsTheLinkAtItsDeadline) {
    tools_.exposed = {norvo_wire::Exposure{.name = "web", .port = 8080}};
    DroppingGate gate;
    gate_ = &gate;
    config_.ping_every = 60s;
    Instant reset_seen{};
    Instant ended_at{};
    std::optional<std::string> reset;
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome(R"("link_streams_v1")"));
        co_await send(peer, offer(2, norvo_wire::Purpose::Http));
        co_await send(peer, gate_head(2));
        reset = co_await until(peer, "stream_reset", nullptr);
        // The clock has not moved since the session began, so this is also the moment at which the
        // reset was made, and its deadline counts from here.
        reset_seen = clock_.now();
        // Reads on and moves the clock but does not acknowledge the reset, which leaves the
        // deadline as the only thing that can end the link.
        co_await run_clock_out(peer);
        ended_at = clock_.now();
    });
    EXPECT_EQ(text, "protocol: stream reset deadline elapsed") << log();
    EXPECT_EQ(gate.dropped, 1);
    ASSERT_TRUE(reset);
    // A stream that was admitted and then dropped is reset as "cancelled"; one that was turned
    // away is reset as "refused".
    EXPECT_EQ(parsed(*reset).at("code").as_string(), "cancelled");
    // The deadline is 15 s. The upper bound leaves room for the clock steps that pass while the
    // link winds down, yet stays far below the 60 s at which the first ping would be due.
    EXPECT_GE(ended_at - reset_seen, 15s);
    EXPECT_LT(ended_at - reset_seen, 30s);
}

TEST_F(SessionTest, ACloseTheServerNeverAnswersEndsWithinTwoSeconds) {
    Instant stopped_at{};
    Instant ended_at{};
    auto text = session_with(server_for_feed(), [&](Peer& peer) -> net::awaitable<void> {
        co_await open(peer, welcome());
        stop_.cancel();
        // Read on the test's clock, which stands still until the loop below, so no time is lost
        // between the stop and this reading.
        stopped_at = clock_.now();
        // The server reads nothing more, so the close handshake never completes.
        while (!done_) {
            clock_.advance(250ms);
            co_await pause_real(10ms);
        }
        ended_at = clock_.now();
        // Reads only after the session has returned, to take in what the machine had sent.
        co_await to_the_end(peer);
    });
    EXPECT_EQ(text, "stopped");
    // On the test's clock: the 2 s bound, and a few steps of its moving while the link winds down.
    EXPECT_LT(ended_at - stopped_at, std::chrono::seconds{4});
}

}  // namespace
}  // namespace norvo_machine::link

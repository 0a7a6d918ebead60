#include "machine/service/reconnect_loop.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include <boost/json/serialize.hpp>

#include "machine/config/machine_config.hpp"
#include "machine/service/tests/fake_loop.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

using namespace std::chrono_literals;
using testing::Attempt;
using testing::FakeLoop;

using Kind = link::LinkErrorKind;

constexpr std::string_view home_server = "wss://a.norvo.test/ws/machine";
constexpr std::string_view moved_server = "wss://b.norvo.test/ws/machine";

Attempt failing(link::LinkError e, std::optional<std::chrono::nanoseconds> up = std::nullopt) {
    return Attempt{std::unexpected(std::move(e)), up};
}

Attempt closed_after(std::chrono::nanoseconds up) { return failing(link::LinkError::closed(), up); }

std::string read_file(std::filesystem::path const& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A member as text: a string's own text, any other value written as JSON.
std::string field(boost::json::object const& o, std::string_view key) {
    auto const& v = o.at(key);
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

// Captures the loop's events and the reconnect diagnostics in one text.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("debug");
        config.sink = std::make_unique<StringSink>(log_);
        config.clock = [] { return std::chrono::system_clock::time_point{}; };
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));
    }

    void TearDown() override { norvo_observe::detail::reset_for_test(); }

    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    std::string log_;
};

using ReconnectLoopTest = LoggedTest;

TEST_F(ReconnectLoopTest, ALinkThatNeverComesUpBacksOffFromOneSecondToTheCap) {
    struct Case {
        std::string name;
        double jitter;
        std::vector<std::chrono::nanoseconds> waits;
    };

    // The un-jittered delays run 1, 2, 4, ... 60, 60 s; jitter adds up to (not including) the
    // delay itself, so the waits fall in [1, 2) ... [60, 120).
    std::vector<Case> cases{
        {"no jitter", 0.0, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
        {"three quarters", 0.75, {1750ms, 3500ms, 7s, 14s, 28s, 56s, 105s, 105s}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoop f(c.jitter);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            f.script.push_back(
                failing(link::LinkError::carrier_failed(link::CarrierError::timeout())));
        }
        EXPECT_EQ(f.reconnect(std::string(home_server)), std::nullopt);
        EXPECT_EQ(f.sleeps, c.waits);
        EXPECT_EQ(f.dials.size(), c.waits.size() + 1);
        for (std::size_t i = 1; i < f.dials.size(); ++i) {
            EXPECT_EQ(f.dials[i].at - f.dials[i - 1].at, c.waits[i - 1]);
            EXPECT_TRUE(f.dials[i].reaper_running);
        }
        EXPECT_EQ(f.releases, static_cast<int>(f.dials.size()));
        EXPECT_EQ(f.reapers_started, 1);
        EXPECT_EQ(f.reapers_running, 0);
    }
}

TEST_F(ReconnectLoopTest, ALinkUpLongEnoughStartsTheBackOffOverAndAShortOneDoesNot) {
    FakeLoop f;
    f.script = {
        failing(link::LinkError::protocol("x")),  // wait 1
        failing(link::LinkError::protocol("x")),  // wait 2
        closed_after(45s),                        // up 45 s: wait 1 again
        failing(link::LinkError::silent(30s)),    // wait 2
        closed_after(20s),                        // up 20 s: goes on with 4
        failing(link::LinkError::closed()),       // 8
    };
    f.reconnect(std::string(home_server));
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 1s, 2s, 4s, 8s}));
}

TEST_F(ReconnectLoopTest, ACeilingChangeRedialsAtOnceWithAFreshBackOff) {
    FakeLoop f;
    f.script = {
        failing(link::LinkError::closed()),  // wait 1
        failing(link::LinkError::closed()),  // wait 2
        Attempt{true, 5s},                   // redial at once
        failing(link::LinkError::closed()),  // wait 1
    };
    f.reconnect(std::string(home_server));
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 1s}));
    EXPECT_EQ(f.dials.size(), 5u);
    EXPECT_EQ(f.dials[3].at, f.dials[2].at + 5s);
    // Keys and buttons are released after every link, also after a ceiling change.
    EXPECT_EQ(f.releases, 5);
    EXPECT_EQ(count("ceiling changed: dialling again to announce the tools"), 1u);
    EXPECT_EQ(count("reason=\"ceiling_changed\""), 1u);
}

TEST_F(ReconnectLoopTest, ARefusedMachineShowsItsKeyAndTriesAgainEveryMinute) {
    FakeLoop f;
    f.script = {failing(link::LinkError::refused(401)), failing(link::LinkError::refused(403))};
    // The third round's stop comes during its minute's wait.
    int waits = 0;
    f.on_sleep = [&](std::chrono::nanoseconds d) {
        if (d == 60s && ++waits == 2) {
            f.root.cancel();
        }
    };
    EXPECT_EQ(f.reconnect(std::string(home_server)), std::nullopt);
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{60s, 60s}));
    ASSERT_EQ(f.dials.size(), 2u);
    EXPECT_EQ(f.dials[1].at - f.dials[0].at, 60s);
    // No reaper runs during the minute's wait; each round starts its own.
    EXPECT_EQ(f.reapers_at_sleep, (std::vector<int>{0, 0}));
    EXPECT_EQ(f.reapers_started, 2);
    std::string const key(FakeLoop::machine_id);
    EXPECT_EQ(f.err.str(),
              "norvo: " + link::LinkError::refused(401).message() +
                  "\nnorvo: this machine's key is " + key + "; trying again in 60 s\n" +
                  "norvo: " + link::LinkError::refused(403).message() +
                  "\nnorvo: this machine's key is " + key + "; trying again in 60 s\n");
    ASSERT_EQ(f.published.size(), 2u);
    for (auto const& p : f.published) {
        EXPECT_EQ(field(p, "state"), "refused");
        EXPECT_EQ(field(p, "key"), key);
    }
    // The first refusal is a stopped link at warning; the reconnect events name each dial.
    EXPECT_EQ(count("link stopped"), 2u);
    EXPECT_EQ(count("dialling"), 2u);
}

TEST_F(ReconnectLoopTest, AnUntrustedCertificateIsRetriedAndSaidOncePerReasonAndShown) {
    FakeLoop f;
    auto untrusted = [](std::string reason) {
        return failing(
            link::LinkError::carrier_failed(link::CarrierError::certificate_refused(reason)));
    };
    f.script = {untrusted("self-signed certificate"), untrusted("self-signed certificate"),
                untrusted("certificate has expired"), failing(link::LinkError::closed())};
    EXPECT_EQ(f.reconnect(std::string(home_server)), std::nullopt);
    EXPECT_EQ(f.dials.size(), 5u);  // the fifth meets the stop
    EXPECT_EQ(count("ERROR"), 2u) << log_;
    EXPECT_EQ(count("self-signed certificate"), 1u + 2u) << log_;  // said once, and per dial
    // Shown on the first refusal and on each change: a new reason, then none.
    ASSERT_EQ(f.published.size(), 3u);
    EXPECT_EQ(field(f.published[0], "reason"), "certificate");
    EXPECT_EQ(field(f.published[0], "certificate"), "self-signed certificate");
    EXPECT_EQ(field(f.published[1], "certificate"), "certificate has expired");
    EXPECT_FALSE(f.published[2].contains("certificate"));
}

TEST_F(ReconnectLoopTest, AnExceededPlanIsShownAndRetriedEveryMinute) {
    FakeLoop f;
    f.script = {failing(link::LinkError::over_plan("free", 6, 5))};
    f.on_sleep = [&](std::chrono::nanoseconds) { f.root.cancel(); };
    EXPECT_EQ(f.reconnect(std::string(home_server)), std::nullopt);
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{60s}));
    EXPECT_EQ(f.err.str(), "norvo: " + link::LinkError::over_plan("free", 6, 5).message() +
                               "; trying again in 60 s\n");
    ASSERT_EQ(f.published.size(), 1u);
    EXPECT_EQ(field(f.published[0], "reason"), "over_plan");
    EXPECT_EQ(field(f.published[0], "used"), "6");
    EXPECT_EQ(field(f.published[0], "allowed"), "5");
}

TEST_F(ReconnectLoopTest, AFailureThatCannotBeCuredIsShownOnceAndKeptUntilTheStop) {
    struct Case {
        std::string name;
        std::string server;
        std::optional<link::LinkError> error;  // none: the address itself is refused
    };

    std::vector<Case> cases{
        {"tls", std::string(home_server),
         link::LinkError::tls_failed(tls::TlsError::no_certificates("/ca.pem"))},
        {"move not allowed", std::string(home_server),
         link::LinkError::moved("wss://elsewhere.example/ws/machine")},
        {"bad address", "ws://10.0.0.1/ws/machine", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoop f;
        if (c.error) {
            f.script.push_back(failing(*c.error));
        }
        // The stop comes when the loop publishes the failure.
        f.reporting.publish = [&]() -> boost::asio::awaitable<void> {
            f.published.push_back(f.status.value());
            f.root.cancel();
            co_return;
        };
        auto kept = f.reconnect(c.server);
        ASSERT_TRUE(kept);
        if (c.error) {
            EXPECT_EQ(kept->kind, c.error->kind);
            EXPECT_EQ(f.dials.size(), 1u);
        } else {
            EXPECT_EQ(kept->kind, Kind::bad_url);
            EXPECT_TRUE(f.dials.empty());
        }
        EXPECT_EQ(f.err.str(), "norvo: " + kept->message() + "\n");
        ASSERT_EQ(f.published.size(), 1u);
        EXPECT_EQ(field(f.published[0], "state"), "failed");
        EXPECT_EQ(field(f.published[0], "reason"), kept->message());
        EXPECT_TRUE(f.sleeps.empty());
    }
}

TEST_F(ReconnectLoopTest, AFailureThatMeetsTheStopIsKeptOnlyWhenItCannotBeCured) {
    struct Case {
        std::string name;
        link::LinkError error;
        bool kept;
    };

    std::vector<Case> cases{
        {"refused", link::LinkError::refused(401), false},
        {"over plan", link::LinkError::over_plan("free", 6, 5), false},
        {"allowed move", link::LinkError::moved(std::string(moved_server)), false},
        {"move not allowed", link::LinkError::moved("wss://elsewhere.example/ws/machine"), true},
        {"tls", link::LinkError::tls_failed(tls::TlsError::no_certificates("/ca.pem")), true},
        {"untrusted certificate",
         link::LinkError::carrier_failed(link::CarrierError::certificate_refused("expired")), true},
        {"carrier", link::LinkError::carrier_failed(link::CarrierError::timeout()), false},
        {"closed", link::LinkError::closed(), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoop f;
        auto attempt = failing(c.error);
        attempt.stop = true;
        f.script.push_back(std::move(attempt));
        auto kept = f.reconnect(std::string(home_server));
        EXPECT_EQ(kept.has_value(), c.kept);
        EXPECT_EQ(f.err.str(), "");
        EXPECT_EQ(f.dials.size(), 1u);
    }
}

TEST_F(ReconnectLoopTest, ACertificateStillRefusedWhenTheStopComesIsKept) {
    auto untrusted = [](std::string reason) {
        return failing(
            link::LinkError::carrier_failed(link::CarrierError::certificate_refused(reason)));
    };
    auto stopped_while_up = [] {
        Attempt a{false, 5s};
        a.stop = true;
        return a;
    };

    struct Case {
        std::string name;
        std::vector<Attempt> script;  // after it, a dial that the stop cuts short
        std::optional<std::string> kept;
    };

    std::vector<Case> cases;
    cases.push_back({"refused, then a dial the stop cuts short",
                     {untrusted("self-signed certificate")},
                     "self-signed certificate"});
    cases.push_back({"the latest reason",
                     {untrusted("self-signed certificate"), untrusted("certificate has expired")},
                     "certificate has expired"});
    cases.push_back({"refused, then a passing failure",
                     {untrusted("self-signed certificate"), failing(link::LinkError::closed())},
                     std::nullopt});
    cases.push_back({"refused, then a link up until the stop",
                     {untrusted("self-signed certificate"), stopped_while_up()},
                     std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoop f;
        f.script.assign(std::make_move_iterator(c.script.begin()),
                        std::make_move_iterator(c.script.end()));
        auto kept = f.reconnect(std::string(home_server));
        ASSERT_EQ(kept.has_value(), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(kept->kind, Kind::carrier);
            EXPECT_EQ(kept->message(), "link: tls: certificate verify failed: " + *c.kept);
            // The status still shows why while the service stops.
            EXPECT_EQ(field(f.status.value(), "certificate"), *c.kept);
        }
        EXPECT_EQ(f.err.str(), "");
    }
}

TEST_F(ReconnectLoopTest, AnAllowedMoveRedialsTheNewAddressAndRewritesTheServer) {
    struct Case {
        std::string name;
        std::string file;
        bool rewritten;
    };

    std::vector<Case> cases{
        {"schema 1", R"({"schema_version": 1, "server": "wss://a.norvo.test/ws/machine"})", true},
        {"schema 2", R"({"schema_version": 2, "server": "wss://a.norvo.test/ws/machine"})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        FakeLoop f;
        auto const file = f.fixture.machine() / "machine.json";
        { std::ofstream(file) << c.file; }
        f.script = {failing(link::LinkError::moved(std::string(moved_server))),
                    failing(link::LinkError::closed())};
        EXPECT_EQ(f.reconnect(std::string(home_server)), std::nullopt);
        ASSERT_EQ(f.dials.size(), 3u);
        EXPECT_EQ(f.dials[0].server, home_server);
        EXPECT_EQ(f.dials[1].server, moved_server);
        EXPECT_EQ(f.dials[1].at, f.dials[0].at);  // at once
        EXPECT_EQ(f.dials[2].server, moved_server);
        EXPECT_EQ(f.server, moved_server);
        EXPECT_EQ(f.err.str(),
                  fmt::format("norvo: moved from {} to {}\n", home_server, moved_server));
        ASSERT_EQ(f.published.size(), 1u);
        EXPECT_EQ(field(f.published[0], "state"), "moved");
        EXPECT_EQ(field(f.published[0], "from"), home_server);
        EXPECT_EQ(field(f.published[0], "to"), moved_server);
        EXPECT_EQ(field(f.published[0], "server"), moved_server);
        if (c.rewritten) {
            auto loaded = config::load_with_metadata(f.fixture.machine());
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->config.server, moved_server);
            EXPECT_EQ(count("machine.json not written"), 0u);
        } else {
            EXPECT_EQ(read_file(file), c.file);
            EXPECT_EQ(count("machine.json not written; the move holds until restart"), 1u);
        }
    }
}

TEST_F(ReconnectLoopTest, TheLinkStateGoesConnectingThenDownForEveryAttempt) {
    FakeLoop f;
    std::vector<link::LinkState> seen;
    LinkStateReceiver watcher(f.states);
    f.parts.release_computer = [&](Toolbox const&) { seen.push_back(watcher.borrow_and_update()); };
    auto session = f.parts.session;
    f.parts.session = [&,
                       session](SessionArgs args) -> boost::asio::awaitable<link::SessionOutcome> {
        seen.push_back(watcher.borrow_and_update());
        co_return co_await session(std::move(args));
    };
    f.script = {failing(link::LinkError::closed())};
    f.reconnect(std::string(home_server));
    using S = link::LinkState;
    EXPECT_EQ(seen,
              (std::vector<S>{S{S::Connecting{}}, S{S::Down{}}, S{S::Connecting{}}, S{S::Down{}}}));
}

TEST_F(ReconnectLoopTest, ALinkDownAMinuteIsWarnedAboutOnceAMinute) {
    FakeLoop f;
    for (int i = 0; i < 10; ++i) {
        f.script.push_back(failing(link::LinkError::closed()));
    }
    f.reconnect(std::string(home_server));
    // Waits of 1+2+4+8+16+32 s pass the minute at the sixth retry's 63 s (down since the
    // start); the seventh and later retries, 60 s apart, warn each time.
    EXPECT_EQ(count("link still down"), 4u);
    EXPECT_EQ(count("reconnect scheduled"), 10u);
    EXPECT_EQ(count("link down"), 2u);  // the first failure and the stop
    EXPECT_EQ(count("link attempt failed"), 9u);
}

}  // namespace
}  // namespace norvo_machine::service

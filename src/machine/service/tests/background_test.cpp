#include "machine/service/background.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/service/tests/fake_loop.hpp"
#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

class NoProbes final : public control::StatusProbes {
public:
    boost::json::object fresh_permissions() override { return {}; }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return ""; }

    std::string session() override { return ""; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }
};

class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

class BackgroundTest : public ::testing::Test {
protected:
    void SetUp() override {
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("debug");
        config.sink = std::make_unique<StringSink>(log_);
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

TEST_F(BackgroundTest, ThePublisherCopiesEachNewLinkStateIntoTheStatus) {
    norvo_base::testing::TempDir dir;
    net::io_context io;
    net::thread_pool pool(1);
    control::ControlOptions options;
    options.blocking = pool.get_executor();
    auto control = control::Control::with_options(dir.path(), "wss://s", "m",
                                                  std::make_shared<NoProbes>(), options);
    LinkStateChannel states;
    norvo_link::CancelToken done;
    bool ended = false;
    net::co_spawn(net::make_strand(io),
                  publish_link_states(LinkStateReceiver(states), control, done),
                  [&](std::exception_ptr) { ended = true; });
    auto state = [&] { return std::string(control->link().value().at("state").as_string()); };
    auto until = [&](auto condition) {
        while (!condition()) {
            io.run_one();
        }
    };

    using S = link::LinkState;
    norvo_wire::ContourInfo contour;
    contour.address = "acme";
    states.replace(S{S::Up{.epoch = 7, .contour = contour}});
    until([&] { return state() == "up"; });
    auto up = control->link().value();
    EXPECT_EQ(up.at("epoch"), 7);
    EXPECT_EQ(up.at("contour").at("address"), "acme");

    // Two changes before the publisher looks show as the later one.
    states.replace(S{S::Connecting{}});
    states.replace(S{S::Down{}});
    until([&] { return state() == "down"; });
    EXPECT_EQ(count("link state"), 2u);

    done.cancel();
    until([&] { return ended; });
    pool.join();
}

class ScriptedSessions final : public Sessions {
public:
    std::size_t scan() override {
        if (script.empty()) {
            throw std::runtime_error("the index is gone");
        }
        auto n = script.front();
        script.pop_front();
        return n;
    }

    std::deque<std::size_t> script;
};

TEST_F(BackgroundTest, TheSessionScanLogsOnlyChangesAndFailuresEveryFiveMinutes) {
    net::io_context io;
    net::thread_pool pool(1);
    auto sessions = std::make_shared<ScriptedSessions>();
    sessions->script = {0, 3};
    norvo_link::CancelToken stop;
    std::vector<std::chrono::nanoseconds> waits;
    Sleep sleep = [&](std::chrono::nanoseconds d) -> net::awaitable<void> {
        waits.push_back(d);
        if (waits.size() == 3) {
            stop.cancel();
        }
        co_return;
    };
    testing::FixedRandom random(0.0);
    bool ended = false;
    net::co_spawn(net::make_strand(io),
                  scan_sessions(sessions, pool.get_executor(), stop, sleep, random),
                  [&](std::exception_ptr) { ended = true; });
    while (!ended) {
        io.run_one();
    }
    pool.join();
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{300s, 300s, 300s}));
    EXPECT_EQ(count("session files indexed"), 1u);
    EXPECT_EQ(count("changed=3"), 1u);
    EXPECT_EQ(count("session scan failed"), 1u);
    EXPECT_EQ(count("the index is gone"), 1u);
}

TEST(StatusStateTest, EachLinkStateHasItsStatusForm) {
    using S = link::LinkState;
    EXPECT_EQ(status_state(S{S::Connecting{}}), status::LinkState{status::Connecting{}});
    EXPECT_EQ(status_state(S{S::Down{}}), status::LinkState{status::Down{}});
    EXPECT_EQ(status_state(S{S::Up{.epoch = 4}}), (status::LinkState{status::Up{std::nullopt, 4}}));
}

}  // namespace
}  // namespace norvo_machine::service

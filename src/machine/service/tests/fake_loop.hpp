#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "link/clock.hpp"
#include "machine/link/random.hpp"
#include "machine/service/reconnect_loop.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

/// A reconnect loop on a fake clock: a scripted session, a sleep that moves the clock on at
/// once, pinned randomness and a reaper that records when it runs.
namespace norvo_machine::service::testing {

class ManualClock final : public norvo_link::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    void advance(std::chrono::nanoseconds d) { now_ += d; }

    std::chrono::steady_clock::time_point now_{std::chrono::hours{1}};
};

class FixedRandom final : public link::Random {
public:
    explicit FixedRandom(double value) : value_(value) {}

    double uniform() override { return value_; }

private:
    double value_;
};

/// One scripted link lifetime.
struct Attempt {
    link::SessionOutcome outcome;
    /// How long the link stays up before it ends; none: it never comes up.
    std::optional<std::chrono::nanoseconds> up_for{};
    /// Cancel the stop token before returning (a stop that came while the link was up).
    bool stop = false;
};

struct Dial {
    std::string server;
    std::chrono::steady_clock::time_point at;
    /// Whether the reaper was running when the dial began.
    bool reaper_running = false;
};

class FakeLoop {
public:
    explicit FakeLoop(double jitter = 0.0) : random(jitter) {
        parts.machine_id = std::string(machine_id);
        parts.config = &config;
        parts.states = &states;
        parts.clock = &clock;
        parts.random = &random;
        parts.session = [this](SessionArgs args) -> boost::asio::awaitable<link::SessionOutcome> {
            dials.push_back({args.server, clock.now(), reapers_running > 0});
            if (script.empty()) {
                // Nothing more to say: the service is asked to stop.
                root.cancel();
                co_return false;
            }
            auto next = std::move(script.front());
            script.pop_front();
            if (next.up_for) {
                *args.up_since = clock.now();
                clock.advance(*next.up_for);
            }
            if (next.stop) {
                root.cancel();
            }
            co_return next.outcome;
        };
        parts.sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
            sleeps.push_back(d);
            reapers_at_sleep.push_back(reapers_running);
            clock.advance(d);
            if (on_sleep) {
                on_sleep(d);
            }
            co_return;
        };
        parts.reap_uploads = [this](Toolbox,
                                    norvo_link::CancelToken stop) -> boost::asio::awaitable<void> {
            ++reapers_running;
            ++reapers_started;
            co_await stop.wait();
            --reapers_running;
        };
        parts.release_computer = [this](Toolbox const&) { ++releases; };
        reporting.status = &status;
        reporting.publish = [this]() -> boost::asio::awaitable<void> {
            published.push_back(status.value());
            co_return;
        };
        reporting.err = &err;
        reporting.config_dir = fixture.machine();
    }

    template <class T>
    T run(boost::asio::awaitable<T> a) {
        boost::asio::io_context io;
        std::optional<T> out;
        boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
            if (e) {
                std::rethrow_exception(e);
            }
            out = std::move(v);
        });
        io.run();
        return std::move(*out);
    }

    std::optional<link::LinkError> reconnect(std::string start) {
        server = std::move(start);
        return run(service::reconnect(parts, reporting, server, root));
    }

    static constexpr std::string_view machine_id = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd";

    norvo_machine::testing::ToolboxFixture fixture;
    ManualClock clock;
    FixedRandom random;
    link::LinkConfig config;
    LinkStateChannel states;
    status::LinkStatus status{"wss://unset", "m", [] { return std::uint64_t{5}; }};
    std::ostringstream err;
    ReconnectParts parts{.toolbox = fixture.make()};
    Reporting reporting;
    norvo_link::CancelToken root;
    std::string server;

    std::deque<Attempt> script;
    std::vector<Dial> dials;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<int> reapers_at_sleep;
    std::function<void(std::chrono::nanoseconds)> on_sleep;
    std::vector<boost::json::object> published;
    int reapers_running = 0;
    int reapers_started = 0;
    int releases = 0;
};

}  // namespace norvo_machine::service::testing

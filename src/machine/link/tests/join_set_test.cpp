#include <gtest/gtest.h>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "machine/link/live.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;

void settle(net::io_context& io) {
    for (int i = 0; i < 20; ++i) {
        io.restart();
        io.poll();
    }
}

net::awaitable<void> note_wake(norvo_link::WakePtr wake, bool& woke) {
    co_await wake->wait();
    woke = true;
}

TEST(JoinSet, EveryEndWakesItsWatchersAndOnlyAFailureWakesTheFailureWatchers) {
    net::io_context io;
    JoinSet joins;
    auto ends = norvo_link::Wake::make(io.get_executor());
    auto failures = norvo_link::Wake::make(io.get_executor());
    auto on_ends = joins.subscribe(ends);
    auto on_failures = joins.subscribe_failures(failures);
    bool end_seen = false;
    bool failure_seen = false;
    net::co_spawn(io, note_wake(ends, end_seen), net::detached);
    net::co_spawn(io, note_wake(failures, failure_seen), net::detached);

    joins.spawn(io.get_executor(), []() -> net::awaitable<void> { co_return; }());
    settle(io);
    EXPECT_EQ(joins.size(), 0u);
    EXPECT_TRUE(end_seen);
    EXPECT_FALSE(failure_seen);
    EXPECT_FALSE(joins.has_failure());

    joins.spawn(io.get_executor(), []() -> net::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    settle(io);
    EXPECT_TRUE(failure_seen);
    EXPECT_TRUE(joins.has_failure());
}

}  // namespace
}  // namespace norvo_machine::link

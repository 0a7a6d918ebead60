/*
 * Checks how a JoinSet reports the ends of its tasks: by firing subscribed wakes, by its size, and
 * by the failure it holds. One test spawns a task that returns and then one that throws, and
 * compares what two watchers saw; a table-driven test takes spawn_here through waits, throws, an
 * abort and calls from outside the executor. The test's own thread drives the io_context, so a
 * task advances only while settle polls or, with spawn_here, inside the call itself.
 */
#include <gtest/gtest.h>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "machine/link/live.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;

// poll() leaves the context stopped once it runs out of work, and a stopped context runs nothing,
// so restart() has to precede each pass. The fixed count keeps a task that waits forever from
// hanging the test.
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

    // The closure is a temporary that dies with this statement while the coroutine runs later, in
    // settle, so the lambda must not capture anything.
    joins.spawn(io.get_executor(), []() -> net::awaitable<void> { co_return; }());
    settle(io);
    EXPECT_EQ(joins.size(), 0u);
    EXPECT_TRUE(end_seen);
    EXPECT_FALSE(failure_seen);
    EXPECT_FALSE(joins.has_failure());

    joins.spawn(io.get_executor(), []() -> net::awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen in
        // this call, before spawn.
        co_return;
    }());
    settle(io);
    EXPECT_TRUE(failure_seen);
    EXPECT_TRUE(joins.has_failure());
}

// What a task spawned with spawn_here did by the time spawn_here returned, and in the end.
struct HereCase {
    // Becomes the gtest case suffix, so it must be unique and hold just letters, digits or
    // underscores.
    char const* name;
    bool waits;      // the task waits on a wake before it ends
    bool throws;     // the task ends with an exception
    bool aborted;    // the join set aborts its tasks after the spawn
    bool from_home;  // spawn_here is called on the executor's own thread
};

class SpawnHereTest : public ::testing::TestWithParam<HereCase> {};

TEST_P(SpawnHereTest, RunsTheTaskAtOnceOnItsHomeAndKeepsItsEnd) {
    auto const& c = GetParam();
    net::io_context io;
    JoinSet joins;
    auto wake = norvo_link::Wake::make(io.get_executor());
    bool started = false;
    bool ended = false;
    auto task = [](norvo_link::WakePtr wake, bool waits, bool throws, bool& started,
                   bool& ended) -> net::awaitable<void> {
        started = true;
        if (waits) {
            co_await wake->wait();
        }
        if (throws) {
            throw std::runtime_error("boom");
        }
        ended = true;
    };
    // What the join set showed right after spawn_here returned.
    bool started_at_once = false;
    std::size_t size_at_once = 0;
    bool failed_at_once = false;
    auto spawn = [&] {
        joins.spawn_here(io.get_executor(), task(wake, c.waits, c.throws, started, ended));
        // Copied in the same handler as the spawn, because settle goes on to run the task and
        // would hide what held at this moment.
        started_at_once = started;
        size_at_once = joins.size();
        failed_at_once = joins.has_failure();
    };
    if (c.from_home) {
        // A posted handler runs inside the context, which puts the call on the executor's own
        // thread.
        net::post(io, spawn);
        settle(io);
    } else {
        spawn();
    }
    bool const at_once = c.from_home;
    // ThrowsAtOnce gives started, size 0 and a failure; WaitsThenThrows gives started, size 1 and
    // no failure yet; OffItsHomeThrowsLater gives not started, size 1 and no failure yet.
    EXPECT_EQ(started_at_once, at_once);
    EXPECT_EQ(size_at_once, at_once && !c.waits ? 0u : 1u);
    EXPECT_EQ(failed_at_once, at_once && !c.waits && c.throws);
    if (c.aborted) {
        // The aborted wait returns rather than throws, so the body runs on and still sets ended.
        joins.abort_all();
    } else {
        wake->fire();
    }
    settle(io);
    EXPECT_TRUE(started);
    EXPECT_EQ(joins.size(), 0u);
    // An aborted wait ends, and the task with it, with no failure.
    EXPECT_EQ(ended, !c.throws);
    auto failure = joins.take_failure();
    if (c.throws && !c.aborted) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, "boom");
    } else {
        EXPECT_FALSE(failure.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, SpawnHereTest,
    ::testing::Values(HereCase{"EndsAtOnce", false, false, false, true},
                      HereCase{"ThrowsAtOnce", false, true, false, true},
                      HereCase{"WaitsThenEnds", true, false, false, true},
                      HereCase{"WaitsThenThrows", true, true, false, true},
                      HereCase{"WaitsAndIsAborted", true, false, true, true},
                      HereCase{"OffItsHomeRunsLater", false, false, false, false},
                      HereCase{"OffItsHomeThrowsLater", false, true, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvo_machine::link

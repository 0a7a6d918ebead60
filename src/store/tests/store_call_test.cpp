/*
 * Exercises Store::call from its callers' side: order, the thread that work and completions run
 * on, shutdown, and work that throws. The fixture can hold the store thread inside a job, so a
 * test can fill the queue or drop handles while nothing drains it, then let it go. Completions are
 * taken as plain callbacks, futures or awaited results. A callback without an executor of its own
 * completes on Asio's system executor, so it needs no io_context.
 */
#include <array>
#include <future>
#include <gtest/gtest.h>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys_thread.hpp"
#include "store/store.hpp"
#include "store/tests/support/call_blocking.hpp"
#include "store/tests/support/db.hpp"

namespace norvo_store {
namespace {

namespace net = boost::asio;

constexpr std::array<std::string_view, 1> scripts{"CREATE TABLE t (x INTEGER NOT NULL);"};

class StoreCall : public ::testing::Test {
protected:
    Store open() { return NORVO_MUST(Store::open_file(dir_ / "t.db", scripts, MayMigrate::yes)); }

    // Holds the store thread in a job until release() is called.
    void block(Store const& store) {
        // Shared, because the job runs on another thread and may still be inside set_value() when
        // block() returns.
        auto started = std::make_shared<std::promise<void>>();
        auto ready = started->get_future();
        store.call(
            [started, gate = gate_](Connection&) -> Result<int> {
                started->set_value();
                gate.wait();
                return 0;
            },
            [](Result<int>) {});
        // Once this returns, the job has left the queue and occupies the thread, so it takes no
        // place in the queue's count.
        ready.wait();
    }

    // May be called once per test: a promise accepts one value, and a second set_value() throws.
    void release() { release_.set_value(); }

    norvo_base::testing::TempDir dir_;
    std::promise<void> release_;
    // Shared, so that each blocking job waits on its own copy. It is built from release_ and so
    // must be declared after it.
    std::shared_future<void> gate_ = release_.get_future().share();
};

TEST_F(StoreCall, RunsWorkOnTheStoreThreadInTheOrderItCame) {
    auto store = open();
    block(store);
    // More than the queue holds: the rest wait for room, and still in order.
    std::vector<int> order;  // touched only on the store thread
    // Must be greater than the queue's capacity, or no call would have to wait for room.
    constexpr int calls = 600;
    for (int i = 0; i < calls; ++i) {
        store.call(
            [&order, i](Connection&) -> Result<int> {
                order.push_back(i);
                return i;
            },
            [](Result<int>) {});
    }
    // The thread is held, so nothing drains: the queue is exactly full and the remaining calls
    // wait outside it, without having blocked this loop.
    EXPECT_EQ(store.queue_for_test().queued_for_test(), detail::JobQueue::capacity);
    EXPECT_EQ(store.queue_for_test().waiting_for_test(), calls - detail::JobQueue::capacity);
    release();

    // This job is handed over after the 600 others, so `order` is complete when it runs. Copying
    // it on the store thread avoids reading it while that thread might write.
    auto seen = NORVO_MUST(test_support::call_blocking(
        store, [&order](Connection&) -> Result<std::vector<int>> { return order; }));
    std::vector<int> expected(calls);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seen, expected);

    auto name =
        NORVO_MUST(test_support::call_blocking(store, [](Connection&) -> Result<std::string> {
            return NORVO_MUST(norvo_platform::sys::thread_name());
        }));
    EXPECT_EQ(name, "norvo-store");
}

TEST_F(StoreCall, IsAwaitedOnTheCallersExecutorWithTheWorksOwnResult) {
    auto store = open();
    net::io_context io;
    std::vector<std::string> seen;
    auto io_thread = std::this_thread::get_id();
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            // The insert and the sum run in one job, so no other call can come between them; 41 +
            // 1 gives the 42 expected below.
            auto inserted = co_await store.call([](Connection& c) -> Result<std::int64_t> {
                NORVO_TRY_MAP(c.execute_batch("INSERT INTO t VALUES (41), (1)"),
                              StoreError::sqlite);
                return test_support::query_int(c, "SELECT sum(x) FROM t");
            });
            // The work ran on the store thread, but the completion is posted to `io`, which this
            // thread runs.
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            seen.push_back(inserted ? std::to_string(*inserted) : inserted.error().message());

            auto failed = co_await store.call([](Connection& c) -> Result<int> {
                NORVO_TRY_MAP(c.execute_batch("INSERT INTO nowhere VALUES (1)"),
                              StoreError::sqlite);
                return 0;
            });
            // An error from the work comes back as a value, not as an exception in the coroutine.
            seen.push_back(failed ? "ok" : failed.error().message());
        },
        net::detached);
    // run() returns only once the coroutine is done: a pending call keeps it busy.
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"42", "sqlite: no such table: nowhere"}));
}

TEST_F(StoreCall, QueuedWorkStillRunsAfterTheLastHandleIsGone) {
    std::vector<std::future<Result<int>>> answers;
    {
        auto store = open();
        block(store);
        for (int i = 0; i < 10; ++i) {
            answers.push_back(store.call(
                [i](Connection& c) -> Result<int> {
                    NORVO_TRY_MAP(c.execute_batch("INSERT INTO t VALUES (1)"), StoreError::sqlite);
                    return i;
                },
                net::use_future));
        }
    }
    // The only handle went away with the block above while the thread was still held, so the
    // queued jobs have yet to run.
    release();
    for (int i = 0; i < 10; ++i) {
        auto r = answers[i].get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, i);
    }
    // Each insert commits by itself before its answer is sent, so all 10 rows are visible to a
    // reader by now.
    EXPECT_EQ(test_support::query_int(dir_ / "t.db", "SELECT count(*) FROM t"), 10);
}

TEST_F(StoreCall, WorkThatThrowsEndsTheThreadAndEveryCallStops) {
    auto store = open();
    block(store);
    // The exception does not reach the future: serve() catches it and ends its loop, and this
    // caller gets `stopped` like the rest.
    auto thrower =
        store.call([](Connection&) -> Result<int> { throw std::runtime_error("work failed"); },
                   net::use_future);
    // Queued behind the throwing job, so its work never runs; it is answered when the ending
    // thread stops the queue.
    auto queued = store.call([](Connection&) -> Result<int> { return 1; }, net::use_future);
    release();

    for (auto* answer : {&thrower, &queued}) {
        auto r = answer->get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StoreErrorKind::stopped);
    }
    // The handle is still valid but its thread has ended. The call must complete with an error
    // rather than wait for a thread that will not come.
    auto later = test_support::call_blocking(store, [](Connection&) -> Result<int> { return 1; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "store thread has stopped");

    net::io_context io;
    // Stays empty unless the coroutine resumes, which tells a call that never completed from one
    // that failed.
    std::optional<Result<int>> awaited;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            awaited = co_await store.call([](Connection&) -> Result<int> { return 1; });
        },
        net::detached);
    io.run();
    ASSERT_TRUE(awaited.has_value());
    ASSERT_FALSE(*awaited);
    EXPECT_EQ(awaited->error().kind, StoreErrorKind::stopped);
}

}  // namespace
}  // namespace norvo_store

/*
 * Tests a pool that starts threads as jobs need them, up to a limit, and checks when threads
 * start, sleep, end and get reused. Jobs go in through the pool's executor, and the tests steer
 * them with promises or with a `Gate`, which keeps a chosen number of threads busy so that the
 * thread count can be read at a known moment. Where a state has no event to wait for, a helper
 * polls the pool until it shows or `bound` passes.
 */
#include "base/growing_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_pool.hpp"

namespace norvo_base {
namespace {

namespace net = boost::asio;
// Reached only when something has gone wrong: a passing test goes on as soon as its event comes,
// so the length costs it no time.
constexpr auto bound = std::chrono::seconds{60};

// Jobs that hold their thread until the gate opens, counting those that got in.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Counts entries and never goes down, so `wait_inside(6)` can succeed even if no more than
    // four jobs were ever held at once.
    int inside = 0;
    bool open = false;
    std::set<std::thread::id> ids;

    void enter() {
        std::unique_lock lock(m);
        ++inside;
        ids.insert(std::this_thread::get_id());
        cv.notify_all();
        // Returns at once when the gate is already open, which lets jobs that start after
        // `release` pass straight through.
        cv.wait(lock, [&] { return open; });
    }

    bool wait_inside(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return inside >= n; });
    }

    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(GrowingPool, StartsNoThreadBeforeItsFirstJob) {
    GrowingPool pool(8);
    EXPECT_EQ(pool.threads(), 0U);
}

TEST(GrowingPool, AJobThatPostsItsContinuationStartsNoSecondThread) {
    GrowingPool pool(8);
    std::promise<std::thread::id> second;
    std::thread::id first{};
    net::post(pool.get_executor(), [&] {
        first = std::this_thread::get_id();
        // Posted from inside the running job, when its thread is about to be free. The write to
        // `first` comes before this post, and the future's readiness orders it before the test's
        // read.
        net::post(pool.get_executor(), [&] { second.set_value(std::this_thread::get_id()); });
    });
    auto f = second.get_future();
    ASSERT_EQ(f.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(f.get(), first);
    EXPECT_EQ(pool.threads(), 1U);
}

TEST(GrowingPool, StartsAThreadForEachBusyJobUpToItsLimitAndQueuesTheRest) {
    GrowingPool pool(4);
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i) {
        net::post(pool.get_executor(), [&] {
            gate.enter();
            ++finished;
        });
    }
    // Six jobs at a limit of 4: four hold their threads in the gate and two stay queued.
    ASSERT_TRUE(gate.wait_inside(4));
    EXPECT_EQ(pool.threads(), 4U);
    {
        std::lock_guard lock(gate.m);
        EXPECT_EQ(gate.inside, 4);  // the other two wait for a thread
    }
    gate.release();
    ASSERT_TRUE(gate.wait_inside(6));
    EXPECT_EQ(pool.threads(), 4U);
    std::lock_guard lock(gate.m);
    // The first four jobs were held at the same time, so they had four different threads; the last
    // two must have reused some of these.
    EXPECT_EQ(gate.ids.size(), 4U);
}

TEST(GrowingPool, RunsBlockingJobsOfACoroutineAsAnIoExecutor) {
    GrowingPool pool(2);
    net::any_io_executor blocking = pool.get_executor();
    net::io_context io;
    // Kept as a named local because its coroutine reads the captured `blocking` through the lambda
    // object, which must still exist while `io.run()` drives it.
    auto body = [&]() -> net::awaitable<int> {
        auto caller = std::this_thread::get_id();
        auto other = co_await net::co_spawn(
            blocking,
            [&]() -> net::awaitable<bool> { co_return std::this_thread::get_id() != caller; },
            net::use_awaitable);
        co_return other ? 1 : 0;
    };
    auto result = net::co_spawn(io, body(), net::use_future);
    io.run();
    EXPECT_EQ(result.get(), 1);
}

// Waits until every started thread of `pool` sleeps.
bool all_asleep(GrowingPool const& pool) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (pool.sleeping_for_test() != pool.threads()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Waits until `pool` has `n` threads, within the bound.
bool threads_become(GrowingPool const& pool, std::size_t n) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (pool.threads() != n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

TEST(GrowingPool, IsIdleOnceNoJobRunsOrWaits) {
    GrowingPool pool(2);
    EXPECT_TRUE(pool.wait_idle(bound));  // no thread yet
    Gate gate;
    net::post(pool.get_executor(), [&] { gate.enter(); });
    net::post(pool.get_executor(), [&] { gate.enter(); });
    net::post(pool.get_executor(), [] {});  // waits for a thread
    ASSERT_TRUE(gate.wait_inside(2));
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20)));
    gate.release();
    EXPECT_TRUE(pool.wait_idle(bound));
    EXPECT_EQ(pool.sleeping_for_test(), pool.threads());
}

TEST(GrowingPool, AJobWakesASleepingThreadInsteadOfStartingOne) {
    GrowingPool pool(8);
    for (int i = 0; i < 50; ++i) {
        std::promise<void> done;
        net::post(pool.get_executor(), [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(bound), std::future_status::ready);
        // Without this wait the next job could arrive while the thread is still on its way to
        // sleep, and the test would not be about waking one.
        ASSERT_TRUE(all_asleep(pool));
    }
    EXPECT_EQ(pool.threads(), 1U);
}

TEST(GrowingPool, EveryJobFromManyPostersRunsOnceWithinTheLimit) {
    GrowingPool pool(4);
    constexpr int posters = 8;
    constexpr int each = 2000;
    std::vector<std::atomic<int>> runs(posters * each);
    std::atomic<int> finished{0};
    std::promise<void> all;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < each; ++i) {
                // Gives each job its own slot: with 2000 jobs per poster, job 5 of poster 3 counts
                // in slot 6005.
                net::post(pool.get_executor(), [&, n = p * each + i] {
                    ++runs[n];
                    // The increment returns each value to one job alone, so only the job that
                    // reaches 16000 sets the promise, which may be set just once. Each job counts
                    // its slot before this, so by then the slots are complete.
                    if (++finished == posters * each) {
                        all.set_value();
                    }
                });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_EQ(all.get_future().wait_for(bound), std::future_status::ready);
    for (auto const& r : runs) {
        ASSERT_EQ(r.load(), 1);
    }
    EXPECT_GE(pool.threads(), 1U);
    EXPECT_LE(pool.threads(), 4U);
}

TEST(GrowingPool, AJobPostedWhileAnotherBlocksRunsBesideIt) {
    GrowingPool pool(2);
    // A first job leaves its thread between jobs, on its way back or asleep.
    std::promise<void> warm;
    net::post(pool.get_executor(), [&] { warm.set_value(); });
    ASSERT_EQ(warm.get_future().wait_for(bound), std::future_status::ready);
    Gate gate;
    std::promise<void> second;
    net::post(pool.get_executor(), [&] { gate.enter(); });
    // Must not be left to the thread that the gate holds: `second` is awaited while the gate is
    // still closed, so only another thread can run this job.
    net::post(pool.get_executor(), [&] { second.set_value(); });
    auto f = second.get_future();
    EXPECT_EQ(f.wait_for(bound), std::future_status::ready);
    gate.release();
    EXPECT_EQ(pool.threads(), 2U);
}

TEST(GrowingPool, EndingLetsTheRunningJobFinishAndDropsTheQueuedOnes) {
    auto pool = std::make_unique<GrowingPool>(1);
    auto executor = pool->get_executor();
    Gate gate;
    std::atomic<bool> first_done{false};
    std::atomic<bool> queued_ran{false};
    auto queued_state = std::make_shared<int>(0);
    std::weak_ptr<int> watch = queued_state;
    net::post(executor, [&] {
        gate.enter();
        first_done = true;
    });
    // The job owns the only reference after the move, so `watch` expires when the job is
    // destroyed, whether or not it ran.
    net::post(executor, [&, held = std::move(queued_state)] { queued_ran = true; });
    ASSERT_TRUE(gate.wait_inside(1));
    std::thread ender([&] { pool.reset(); });
    // The pool has begun to end once it drops a job as it is posted; the end then waits for the
    // running job.
    auto const deadline = std::chrono::steady_clock::now() + bound;
    bool ending = false;
    while (!ending && std::chrono::steady_clock::now() < deadline) {
        auto probe = std::make_shared<int>(0);
        std::weak_ptr<int> seen = probe;
        // The pool's one thread is held in the gate, so a job that is accepted stays queued and
        // keeps its `probe` alive; `seen` expires only when the pool drops the job.
        net::post(executor, [p = std::move(probe)] {});
        ending = seen.expired();
        std::this_thread::yield();
    }
    EXPECT_FALSE(first_done);
    // Opened and joined before `ending` is asserted: a failed ASSERT returns from the test, and
    // destroying a thread that was not joined would terminate the process.
    gate.release();
    ender.join();
    ASSERT_TRUE(ending);
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(watch.expired());  // the dropped job was destroyed, not leaked
}

TEST(GrowingPool, GivenAnIdleTimeEndsThreadsThatHadNothingToDoAndStartsThemAgain) {
    GrowingPool pool(4, std::chrono::milliseconds{20});
    Gate gate;
    for (int i = 0; i < 3; ++i) {
        net::post(pool.get_executor(), [&] { gate.enter(); });
    }
    ASSERT_TRUE(gate.wait_inside(3));
    EXPECT_EQ(pool.threads(), 3U);  // busy threads stay, however long
    gate.release();
    // All three threads must end after 20 ms without work, and the job posted next shows that a
    // pool back at 0 threads can still start one.
    EXPECT_TRUE(threads_become(pool, 0));
    std::promise<void> ran;
    net::post(pool.get_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(bound), std::future_status::ready);
}

TEST(GrowingPool, NoJobIsLeftBehindByAThreadThatEndsOrSleepsAsItArrives) {
    // Each poster waits for its job before the next, so that threads run out of work, go to
    // sleep or end between jobs, and jobs keep meeting threads on their way there. Threads end
    // after a microsecond idle, or never.
    struct Case {
        int posters;
        std::optional<std::chrono::steady_clock::duration> idle;
    } const cases[] = {
        {1, std::chrono::microseconds{1}},
        {8, std::chrono::microseconds{1}},
        {8, std::nullopt},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.posters) + (c.idle ? " ending" : " sleeping"));
        GrowingPool pool(2, c.idle);
        std::atomic<bool> lost{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < c.posters; ++p) {
            posters.emplace_back([&] {
                // `lost` stops the posters after the first failure; otherwise each of the 2000
                // rounds could wait the full `bound`.
                for (int i = 0; i < 2000 && !lost; ++i) {
                    // Shared: a job found lost may still run after its poster gave up.
                    auto ran = std::make_shared<std::promise<void>>();
                    net::post(pool.get_executor(), [ran] { ran->set_value(); });
                    if (ran->get_future().wait_for(bound) != std::future_status::ready) {
                        lost = true;
                    }
                }
            });
        }
        for (auto& t : posters) {
            t.join();
        }
        EXPECT_FALSE(lost);
        EXPECT_LE(pool.threads(), 2U);
    }
}

}  // namespace
}  // namespace norvo_base

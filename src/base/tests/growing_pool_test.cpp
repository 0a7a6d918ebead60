#include "base/growing_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_pool.hpp"

namespace norvo_base {
namespace {

namespace net = boost::asio;
constexpr auto bound = std::chrono::seconds{60};

// Jobs that hold their thread until the gate opens, counting those that got in.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
    std::set<std::thread::id> ids;

    void enter() {
        std::unique_lock lock(m);
        ++inside;
        ids.insert(std::this_thread::get_id());
        cv.notify_all();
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
    EXPECT_EQ(gate.ids.size(), 4U);
}

TEST(GrowingPool, RunsBlockingJobsOfACoroutineAsAnIoExecutor) {
    GrowingPool pool(2);
    net::any_io_executor blocking = pool.get_executor();
    net::io_context io;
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

TEST(GrowingPool, GivenAnIdleTimeEndsThreadsThatHadNothingToDoAndStartsThemAgain) {
    GrowingPool pool(4, std::chrono::milliseconds{20});
    Gate gate;
    for (int i = 0; i < 3; ++i) {
        net::post(pool.get_executor(), [&] { gate.enter(); });
    }
    ASSERT_TRUE(gate.wait_inside(3));
    EXPECT_EQ(pool.threads(), 3U);  // busy threads stay, however long
    gate.release();
    EXPECT_TRUE(threads_become(pool, 0));
    std::promise<void> ran;
    net::post(pool.get_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(bound), std::future_status::ready);
}

TEST(GrowingPool, NoJobIsLeftBehindByAThreadThatEndsAsItArrives) {
    // Threads end after a microsecond idle, so that posting often meets one ending.
    GrowingPool pool(2, std::chrono::microseconds{1});
    for (int i = 0; i < 2000; ++i) {
        std::promise<void> ran;
        net::post(pool.get_executor(), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(bound), std::future_status::ready) << i;
    }
}

}  // namespace
}  // namespace norvo_base

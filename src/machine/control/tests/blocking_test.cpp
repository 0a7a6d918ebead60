#include "machine/control/blocking.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/awaiting.hpp"
#include "base/blocking_pool.hpp"
#include "base/growing_pool.hpp"

namespace norvo_machine::control {
namespace {

namespace net = boost::asio;

struct Seen {
    std::thread::id caller;
    std::thread::id job;
    std::thread::id resumed;
    std::string answer;
};

net::awaitable<Seen> hop(net::any_io_executor pool, bool throws) {
    Seen seen;
    seen.caller = std::this_thread::get_id();
    auto* s = &seen;
    auto job = [s, throws] {
        s->job = std::this_thread::get_id();
        if (throws) {
            throw std::runtime_error("probe exploded");
        }
        return std::string("done");
    };
    auto r = co_await blocking(pool, std::move(job));
    seen.resumed = std::this_thread::get_id();
    seen.answer = r ? *r : r.error().message;
    co_return seen;
}

net::awaitable<bool> hop_void(net::any_io_executor pool, std::thread::id* ran) {
    auto job = [ran] { *ran = std::this_thread::get_id(); };
    auto r = co_await blocking(pool, std::move(job));
    co_return r.has_value();
}

TEST(BlockingTest, TheJobRunsOnThePoolAndTheCallerResumesAtHomeWithItsOutcome) {
    struct Case {
        bool throws;
        std::string answer;
    };

    norvo_base::GrowingPool pool(2);
    for (auto const& c :
         {Case{false, "done"}, Case{true, "a control call panicked: probe exploded"}}) {
        SCOPED_TRACE(c.answer);
        net::io_context home(1);
        auto seen = net::co_spawn(home, hop(pool.get_executor(), c.throws), net::use_future);
        // The home runs on this thread alone; it must not run out of work while the job is away.
        home.run();
        ASSERT_EQ(seen.wait_for(std::chrono::seconds{0}), std::future_status::ready);
        auto s = seen.get();
        EXPECT_EQ(s.answer, c.answer);
        EXPECT_NE(s.job, s.caller);
        EXPECT_EQ(s.resumed, s.caller);
    }
}

TEST(BlockingTest, AJobWithoutAResultRunsOnThePool) {
    norvo_base::GrowingPool pool(1);
    net::io_context home(1);
    std::thread::id ran{};
    auto done = net::co_spawn(home, hop_void(pool.get_executor(), &ran), net::use_future);
    home.run();
    EXPECT_TRUE(done.get());
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_NE(ran, std::thread::id{});
}

// A home's run loop stays awake for an answer only while one is due: the job counts as awaited
// from its handing away until its answer is posted back, through either way of handing it.
TEST(BlockingTest, AJobCountsAsAwaitedByItsHomeFromItsHandingUntilItsAnswerIsBack) {
    enum class Way { control, base };
    for (auto way : {Way::control, Way::base}) {
        SCOPED_TRACE(way == Way::control ? "control" : "base");
        norvo_base::GrowingPool pool(1);
        norvo_base::BlockingPool shared(1);
        norvo_base::Awaiting awaiting;

        struct Inside {
            bool awaited = false;
            std::uint64_t started = 0;
        } inside;

        auto job = [&awaiting, &inside] {
            inside.awaited = awaiting.any();
            inside.started = awaiting.started();
            return 7;
        };
        auto hand = [&]() -> net::awaitable<int> {
            if (way == Way::control) {
                auto got = co_await blocking(pool.get_executor(), job);
                co_return got ? *got : 0;
            }
            auto got = co_await norvo_base::run_blocking(job, shared);
            co_return got ? *got : 0;
        };
        net::io_context home(1);
        auto answer = net::co_spawn(home, hand(), net::use_future);
        {
            norvo_base::Awaiting::Bind bind(awaiting);
            home.run();
        }
        ASSERT_EQ(answer.wait_for(std::chrono::seconds{0}), std::future_status::ready);
        EXPECT_EQ(answer.get(), 7);
        EXPECT_TRUE(inside.awaited);
        EXPECT_EQ(inside.started, 1U);
        // The job's thread is done with it once its pool is idle.
        ASSERT_TRUE(pool.wait_idle(std::chrono::seconds{60}));
        ASSERT_TRUE(shared.wait_idle(std::chrono::seconds{60}));
        EXPECT_FALSE(awaiting.any());
        EXPECT_EQ(awaiting.started(), 1U);
    }
}

}  // namespace
}  // namespace norvo_machine::control

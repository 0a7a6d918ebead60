#include "machine/control/blocking.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace
}  // namespace norvo_machine::control

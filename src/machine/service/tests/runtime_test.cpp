#include "machine/service/runtime.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"

namespace norvo_machine::service {
namespace {

namespace net = boost::asio;

TEST(RuntimeTest, EachHomeRunsOnAThreadOfItsOwnAndTheOthersComeInTurn) {
    Runtime runtime(3);
    ASSERT_EQ(runtime.size(), 3u);
    std::vector<net::any_io_executor> homes{runtime.next(), runtime.next(), runtime.next()};
    EXPECT_TRUE(homes[0] == homes[2]);
    EXPECT_FALSE(homes[0] == homes[1]);
    EXPECT_FALSE(homes[0] == net::any_io_executor(runtime.first().get_executor()));

    // Each home reports its thread; the first home's is the one that runs the runtime.
    std::set<std::thread::id> seen;
    std::thread::id first;
    int left = 3;
    auto report = [&](std::thread::id* into) {
        return [&, into] {
            net::post(runtime.first(), [&, into, id = std::this_thread::get_id()] {
                seen.insert(id);
                if (into) {
                    *into = id;
                }
                if (--left == 0) {
                    runtime.stop();
                }
            });
        };
    };
    net::post(runtime.first(), report(&first));
    net::post(homes[0], report(nullptr));
    net::post(homes[1], report(nullptr));
    runtime.run();
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(first, std::this_thread::get_id());
}

TEST(RuntimeTest, ALoneHomeIsAlsoTheNextOne) {
    Runtime runtime(1);
    EXPECT_TRUE(runtime.next() == net::any_io_executor(runtime.first().get_executor()));
}

// A task left waiting in one home holds a channel and a timer of another: the runtime's end
// destroys the task before either home's services go (the sanitizer build sees a use after free
// otherwise).
TEST(RuntimeTest, AWaitingTaskThatHoldsAnotherHomesObjectsEndsBeforeTheirHomeGoes) {
    using Channel = net::experimental::channel<void(boost::system::error_code)>;
    std::weak_ptr<Channel> gone;
    {
        Runtime runtime(2);
        auto channel = std::make_shared<Channel>(runtime.first(), 1);
        auto timer = std::make_shared<net::steady_timer>(runtime.first());
        gone = channel;
        auto wait = [](std::shared_ptr<Channel> c,
                       std::shared_ptr<net::steady_timer> t) -> net::awaitable<void> {
            net::steady_timer never(co_await net::this_coro::executor,
                                    net::steady_timer::time_point::max());
            co_await never.async_wait(net::use_awaitable);
            (void)c;
            (void)t;
        };
        net::co_spawn(runtime.next(), wait(std::move(channel), std::move(timer)), net::detached);
        net::post(runtime.first(), [&runtime] { runtime.stop(); });
        runtime.run();
    }
    EXPECT_TRUE(gone.expired());
}

// Holds its pool thread until let go.
struct Away {
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> let_go = release.get_future().share();
};

net::awaitable<void> hand_away(Away* a) {
    co_await norvo_base::run_blocking([a] {
        a->inside.set_value();
        a->let_go.wait();
        return 0;
    });
}

// A home whose job is away stays awake for its answer a moment, then sleeps: meanwhile it runs
// what else comes to it, timers too, and it ends when told to.
TEST(RuntimeTest, AHomeWithAJobAwayRunsWhatComesMeanwhileAndStopsWhenTold) {
    constexpr auto bound = std::chrono::seconds{60};
    Away away;
    Runtime runtime(1);
    net::co_spawn(runtime.first(), hand_away(&away), net::detached);
    std::promise<void> ended;
    std::thread running([&] {
        runtime.run();
        ended.set_value();
    });
    ASSERT_EQ(away.inside.get_future().wait_for(bound), std::future_status::ready);

    // Handed to the home at once, and again once the home has stopped waiting awake.
    for (auto delay : {std::chrono::milliseconds{0}, std::chrono::milliseconds{20}}) {
        std::promise<void> posted;
        std::promise<void> timed;
        net::post(runtime.first(), [&runtime, &posted, &timed, delay] {
            posted.set_value();
            auto timer = std::make_shared<net::steady_timer>(runtime.first(), delay);
            timer->async_wait([timer, &timed](boost::system::error_code) { timed.set_value(); });
        });
        EXPECT_EQ(posted.get_future().wait_for(bound), std::future_status::ready);
        EXPECT_EQ(timed.get_future().wait_for(bound), std::future_status::ready);
    }

    runtime.stop();
    auto stopped = ended.get_future();
    EXPECT_EQ(stopped.wait_for(bound), std::future_status::ready);
    away.release.set_value();
    running.join();
}

}  // namespace
}  // namespace norvo_machine::service

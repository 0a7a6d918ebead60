// A task's whole tree ends with it, a child of its own session included, once this process
// holds trees as the service does (here as subreaper: the test sits in no delegated cgroup).
#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "exec/hold.hpp"
#include "machine/tasks/tasks.hpp"

namespace norvo_machine::tasks {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Whether a process of that id exists, a zombie included.
bool tree_member_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Polls until `done` holds; the bound only keeps a broken test from hanging.
template <class F>
bool held_eventually(F done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

struct Case {
    std::string name;
    std::string script;  // the escaped sleeper prints its id from its own session
    bool stop = false;   // stopped as `agent_cancel` stops an agent run
};

class HeldTree : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { held = norvo_exec::hold_trees(); }

    ~HeldTree() override {
        net::co_spawn(pool, tasks.stop_everything(1s), net::use_future).get();
        pool.join();
    }

    static inline norvo_exec::Holding held = norvo_exec::Holding::group;
    net::thread_pool pool{2};
    Tasks tasks = Tasks::create(pool.get_executor(), Timings{.reader_grace = 300ms,
                                                             .kill_after = 200ms,
                                                             .poll = 10ms,
                                                             .pause_tick = 20ms,
                                                             .pause_grace = 5s});
};

TEST_P(HeldTree, LeavesNoProcessOfItsOwnSessionBehind) {
    ASSERT_NE(held, norvo_exec::Holding::group);
    auto const& c = GetParam();
    auto started =
        tasks.start_pipe(40, norvo_exec::SpawnSpec::make("/bin/sh").with_args({"-c", c.script}), "",
                         {"sh"}, std::nullopt, false);
    ASSERT_TRUE(started) << started.error().message();
    auto& rx = started->second;
    auto first = net::co_spawn(pool, rx.next(), net::use_future).get();
    ASSERT_TRUE(first);
    pid_t sleeper = std::stoi(*first);
    ASSERT_TRUE(tree_member_exists(sleeper));
    EXPECT_NE(::getsid(sleeper), ::getsid(static_cast<pid_t>(started->first)));
    if (c.stop) {
        ASSERT_TRUE(tasks.stop(40));
    }
    EXPECT_TRUE(held_eventually([&] { return !tasks.is_running(40); }));
    EXPECT_TRUE(held_eventually([&] { return !tree_member_exists(sleeper); }))
        << "the sleeper outlived its task";
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, HeldTree,
    testing::Values(Case{"StoppedWhileItsLeaderRuns",
                         "setsid -f sh -c 'echo $$; exec sleep 600'; sleep 600", true},
                    Case{"WhoseLeaderEndedWhileTheSleeperHoldsItsOutput",
                         "setsid -f sh -c 'echo $$; exec sleep 600'"},
                    Case{"WhoseLeaderEndedAfterTheSleeperLeftItsOutput",
                         "setsid -f sh -c 'echo $$; exec sleep 600 >/dev/null 2>&1 </dev/null'"}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvo_machine::tasks

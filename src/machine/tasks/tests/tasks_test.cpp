/*
 * Runs real child processes through one `Tasks` table and checks what the table reports about
 * them: output, endings, queues, observations, stops and journal lines. The fixture owns a thread
 * pool on which the table works, while each test body stays on its own thread and either blocks on
 * a coroutine with `await` or polls with `eventually`. Process ends arrive asynchronously, so
 * tests wait for an ending before they read its result. Teardown stops whatever a test left
 * running before it joins the pool.
 */
#include "machine/tasks/tasks.hpp"

#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/journal/search.hpp"

namespace norvo_machine::tasks {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The build supplies this path. The first argument picks what the helper program does, such as
// "flood", "stderr" or "ignore-sigterm".
std::string const helper = NORVO_EXEC_TEST_HELPER;

// Polls until `done` holds; the bound only keeps a broken test from hanging.
template <class F>
bool eventually(F done) {
    // 4,000 rounds of 5 ms give a condition at least 20 s to come true.
    for (int i = 0; i < 4000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Runs the coroutine on the pool and blocks the caller until it completes; an exception thrown
// inside comes out of `get`. Call it from the test's thread: a pool thread blocked here could not
// help to run the work it waits for.
template <class T>
T await(net::thread_pool& pool, net::awaitable<T> task) {
    return net::co_spawn(pool, std::move(task), net::use_future).get();
}

void await(net::thread_pool& pool, net::awaitable<void> task) {
    net::co_spawn(pool, std::move(task), net::use_future).get();
}

// `pool` is declared before `tasks` because the table takes the pool's executor when it is
// created, and members are destroyed in reverse order, so the pool outlives this handle. The
// shortened timings let the tests that need a kill or a pause finish quickly.
class TasksTest : public ::testing::Test {
protected:
    net::thread_pool pool{2};
    norvo_base::testing::TempDir tmp;
    Tasks tasks = Tasks::create(pool.get_executor(), Timings{.reader_grace = 300ms,
                                                             .kill_after = 200ms,
                                                             .poll = 10ms,
                                                             .pause_tick = 20ms,
                                                             .pause_grace = 5s});

    ~TasksTest() override {
        // Stopping comes before joining, since `join` waits for the pool's outstanding work and a
        // test may leave a `sleep 30` behind. It also runs after a failed assertion has ended the
        // test early.
        await(pool, tasks.stop_everything(1s));
        pool.join();
    }

    std::string finished_output(std::uint64_t id) {
        // The non-fatal EXPECT is needed here: gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a string.
        EXPECT_TRUE(eventually([&] { return !tasks.is_running(id); }));
        auto out = tasks.output(id);
        EXPECT_TRUE(out);
        return out ? out->text : "";
    }

    std::vector<std::string> lines(LineReceiver& rx) {
        // The lambda's captures live in the temporary closure, not in the coroutine frame. That is
        // sound only because `await` blocks within the same full expression; storing the awaitable
        // and running it later would leave `rx` dangling. The loop ends when `next` yields no
        // line, so this returns only once the channel has finished.
        return await(pool, [&]() -> net::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (auto line = co_await rx.next()) {
                out.push_back(std::move(*line));
            }
            co_return out;
        }());
    }

    norvo_exec::SpawnSpec sh(std::string script) {
        return norvo_exec::SpawnSpec::make("/bin/sh").with_args({"-c", std::move(script)});
    }
};

TEST_F(TasksTest, ReplaysATerminalTasksOutput) {
    // The doubled backslash hands `printf` the two characters \r, and `printf` itself emits the
    // carriage return. The terminal then shows d written over a, hence "dbc".
    ASSERT_TRUE(tasks.start_as(1, {"printf", "abc\\rd"}, std::nullopt, 80, 24, false));
    EXPECT_EQ(finished_output(1), "dbc");
    auto out = tasks.output(1);
    EXPECT_FALSE(out->running);
    auto ends = tasks.take_endings();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], (Ended{.task = 1, .code = 0}));
}

TEST_F(TasksTest, CapsTheReplayOfAVeryWideTerminalAtAThousandColumns) {
    // The helper reports the size that the child sees, which shows that the limit of 1,000 columns
    // applies to the replay and not to the pseudo-terminal.
    ASSERT_TRUE(tasks.start_as(2, {helper, "print-winsize"}, std::nullopt, 65535, 40, false));
    EXPECT_EQ(finished_output(2), "65535x40");  // the terminal keeps its width
    ASSERT_TRUE(tasks.start_as(3, {"printf", "\\033[1500CX"}, std::nullopt, 65535, 40, false));
    EXPECT_EQ(finished_output(3), std::string(999, ' ') + "X");
}

TEST_F(TasksTest, KeepsOnlyTheNewestOutputBytes) {
    // 1,000 columns by 1,000 rows show every kept byte.
    ASSERT_TRUE(tasks.start_as(4, {helper, "flood", "1048576"}, std::nullopt, 1000, 24, false));
    // Of the 1,048,576 bytes written, the newest 262,144 are kept. At 1,000 columns they fill 263
    // rows, well within the replay's 1,000, so the comparison measures the byte limit and not the
    // row limit.
    auto text = finished_output(4);
    EXPECT_EQ(text, std::string(output_bytes, 'x'));
}

TEST_F(TasksTest, RefusesBadStartsAndRegistersNothing) {
    EXPECT_EQ(tasks.start_as(5, {}, std::nullopt, 80, 24, false).error().message(),
              "empty command");
    // The path exists but is a regular file, so the working folder is refused for not being a
    // folder.
    auto file = tmp.write("file", "x");
    EXPECT_EQ(tasks.start_as(5, {"true"}, file.string(), 80, 24, false).error().message(),
              "cannot start: " + file.string() + ": no such folder");
    EXPECT_EQ(tasks.start_as(5, {"/nonexistent/x"}, std::nullopt, 80, 24, false).error().message(),
              "cannot start: /nonexistent/x: No such file or directory (os error 2)");
    // After three failures under id 5 there is neither a record nor a queued start, and the same
    // id can be used for the real start below.
    EXPECT_EQ(tasks.output(5).error().message(), "no such task");
    EXPECT_TRUE(tasks.take_started().empty());

    ASSERT_TRUE(tasks.start_as(5, {"sleep", "30"}, tmp.path().string(), 80, 24, false));
    EXPECT_EQ(tasks.start_as(5, {"true"}, std::nullopt, 80, 24, false).error().message(),
              "task 5 already exists");
    // Terminal and pipe tasks share one set of ids, so a pipe start is refused for an id that a
    // terminal task holds.
    EXPECT_EQ(tasks.start_pipe(5, sh("true"), "", {"true"}, std::nullopt, false).error().message(),
              "task 5 already exists");
}

TEST_F(TasksTest, TheFiftyFirstEndEvictsTheOldestEndedTask) {
    // This task keeps running throughout and has the highest id; it shows that running tasks are
    // not evicted and do not count towards the 50 ended ones.
    ASSERT_TRUE(tasks.start_as(1000, {"sleep", "30"}, std::nullopt, 80, 24, false));
    for (std::uint64_t id = 1; id <= 51; ++id) {
        ASSERT_TRUE(tasks.start_pipe(id, sh("exit 3"), "", {"sh"}, std::nullopt, false));
        // Waiting for each end before the next start fixes the order of the ends as 1 to 51.
        // Without it, another task could be the oldest ended one and the checks on ids 1 and 2
        // would be unreliable.
        ASSERT_TRUE(eventually([&] { return tasks.ending(id).has_value(); }));
    }
    EXPECT_EQ(tasks.output(1).error().message(), "no such task");
    EXPECT_TRUE(tasks.output(2));
    EXPECT_TRUE(tasks.is_running(1000));
    EXPECT_EQ(tasks.ending(51), (Ended{.task = 51, .code = 3}));
    // The evicted id can be started again.
    EXPECT_TRUE(tasks.start_pipe(1, sh("true"), "", {"sh"}, std::nullopt, false));
}

TEST_F(TasksTest, PipeTasksDeliverLinesWithoutTheirEnds) {
    auto started = tasks.start_pipe(7, sh("printf 'a\\r\\n\\n  b  \\nbad\\377x\\nlast'"), "",
                                    {"sh"}, std::nullopt, false);
    ASSERT_TRUE(started);
    // The \r goes together with its \n, the empty line is delivered, and "  b  " loses its
    // trailing blanks but keeps the leading ones. Byte \377 is not valid UTF-8 and becomes U+FFFD,
    // and "last" arrives although no line feed follows it.
    EXPECT_EQ(lines(started->second),
              (std::vector<std::string>{"a", "", "  b", "bad\xef\xbf\xbdx", "last"}));
}

TEST_F(TasksTest, PipeTasksCutALongLineAndKeepTheTailOfStderr) {
    auto spec = norvo_exec::SpawnSpec::make(helper).with_args({"flood", "5242880"});
    auto started = tasks.start_pipe(8, std::move(spec), "", {"flood"}, std::nullopt, false);
    ASSERT_TRUE(started);
    auto got = lines(started->second);
    // The flood is a single line of 5,242,880 bytes. It is cut at 4,194,304, and the remaining
    // 1,048,576 bytes are dropped, not delivered as a second line.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), pipe_line_bytes);

    auto err =
        tasks.start_pipe(9, norvo_exec::SpawnSpec::make(helper).with_args({"stderr", "20480"}), "",
                         {"stderr"}, std::nullopt, false);
    ASSERT_TRUE(err);
    ASSERT_TRUE(eventually([&] { return tasks.ending(9).has_value(); }));
    auto tail = tasks.stderr_tail(9);
    ASSERT_TRUE(tail);
    // Rebuilds the helper's numbered lines up to 20,480 bytes, so that the kept tail can be
    // compared byte for byte. The tail starts at offset 12,288, which may fall inside a line.
    std::string all;
    for (int i = 0; all.size() < 20480; ++i) {
        all += "line " + std::to_string(i) + "\n";
    }
    all.resize(20480);
    EXPECT_EQ(*tail, all.substr(20480 - 8192));
    EXPECT_EQ(tasks.stderr_tail(12345), std::nullopt);
}

TEST_F(TasksTest, PipeTasksGetTheirInputAndClosedStdin) {
    auto started =
        tasks.start_pipe(10, sh("cat; echo done"), "one\ntwo", {"sh"}, std::nullopt, false);
    ASSERT_TRUE(started);
    // `cat` returns only at end of input, so "done" proves that stdin was closed after the input
    // was written. The input has no final line feed, which is why "two" and "done" share a line.
    EXPECT_EQ(lines(started->second), (std::vector<std::string>{"one", "twodone"}));
    auto empty = tasks.start_pipe(11, sh("cat; echo closed"), "", {"sh"}, std::nullopt, false);
    EXPECT_EQ(lines(empty->second), (std::vector<std::string>{"closed"}));
    tasks.append(11, "shown\n  ");
    ASSERT_TRUE(eventually([&] { return tasks.ending(11).has_value(); }));
    // The line "closed" went to the channel and is absent here: a pipe task's kept output holds
    // what `append` was given. The trailing line feed and blanks are trimmed from the answer.
    EXPECT_EQ(tasks.output(11)->text, "shown");
}

TEST_F(TasksTest, DroppingTheReceiverStopsTheOutputReader) {
    // `exec` replaces the shell with `yes`, so the process whose end is recorded is the writer
    // itself, and its signal shows up in the ending.
    auto started = tasks.start_pipe(12, sh("exec yes"), "", {"yes"}, std::nullopt, false);
    ASSERT_TRUE(started);
    EXPECT_EQ(await(pool, started->second.next()), "y");
    { auto gone = std::move(started->second); }
    // With its reader gone the pipe closes, and the writer ends on the broken pipe.
    ASSERT_TRUE(eventually([&] { return tasks.ending(12).has_value(); }));
    EXPECT_EQ(tasks.ending(12), (Ended{.task = 12, .signal = SIGPIPE}));
}

TEST_F(TasksTest, AnEndIsQueuedAndTheFeedIsWoken) {
    EXPECT_TRUE(tasks.take_started().empty());
    // Returned starts come out ahead of a start queued later: 1 and 2 precede 3 in the take below.
    tasks.return_started({{1, 10}, {2, 20}});
    auto started = tasks.start_pipe(3, sh("true"), "", {"sh"}, std::nullopt, false);
    ASSERT_TRUE(started);
    auto queued = tasks.take_started();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0], (std::pair<std::uint64_t, std::uint32_t>{1, 10}));
    EXPECT_EQ(queued[1].first, 2u);
    EXPECT_EQ(queued[2].first, 3u);
    EXPECT_EQ(queued[2].second, started->first);
    await(pool, tasks.ended());  // the start's wake-up, or the end's
    ASSERT_TRUE(eventually([&] { return tasks.ending(3).has_value(); }));
    auto ends = tasks.take_endings();
    ASSERT_EQ(ends.size(), 1u);
    tasks.return_endings({{.task = 99}});
    tasks.return_endings({{.task = 98}});
    auto back = tasks.take_endings();
    ASSERT_EQ(back.size(), 2u);
    // Returned endings go to the front of the queue, so 98, returned last, comes out before 99.
    EXPECT_EQ(back[0].task, 98u);
}

TEST_F(TasksTest, ListsRunningTasksAndObservesTheTable) {
    auto empty = tasks.observation();
    ASSERT_TRUE(empty);
    EXPECT_EQ(write_snapshot(*empty),
              R"({"rows":[],"terminal_supported":true,"pipe_supported":true})");

    // The ids are started out of order, 7, 3, 5, to show the sorting: `running` lists ascending
    // ids and leaves out the ended 5, while the observation lists 7, 5, 3 and includes it.
    auto seven = tasks.start_as(7, {"sleep", "30"}, std::nullopt, 80, 24, false);
    auto three = tasks.start_pipe(3, sh("sleep 30"), "", {"sh"}, std::nullopt, false);
    ASSERT_TRUE(tasks.start_pipe(5, sh("exit 1"), "", {"sh"}, std::nullopt, false));
    ASSERT_TRUE(eventually([&] { return tasks.ending(5).has_value(); }));
    auto running = tasks.running();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].task, 3u);
    EXPECT_EQ(running[0].pid, three->first);
    EXPECT_EQ(running[1].task, 7u);

    auto snap = tasks.observation();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->rows.size(), 3u);
    EXPECT_EQ(snap->rows[0].task, "7");
    EXPECT_EQ(snap->rows[0].kind, "pty");
    EXPECT_EQ(snap->rows[0].pid, *seven);
    EXPECT_FALSE(snap->rows[0].end_recorded);
    // The pid is copied from the row under test, so this comparison says nothing about it; the
    // kind, end and code are what it checks.
    EXPECT_EQ(snap->rows[1], (Row{.task = "5",
                                  .kind = "pipe",
                                  .pid = snap->rows[1].pid,
                                  .end_recorded = true,
                                  .code = 1}));

    std::optional<std::expected<Snapshot, ReadError>> busy;
    tasks.with_table_locked_for_test([&] {
        // The observation has to run on a second thread while this one holds the lock. If it
        // waited for the lock, `join` would never return, because the lock is released only after
        // this function ends.
        std::thread other([&] { busy = tasks.observation(); });
        other.join();
    });
    EXPECT_EQ(read_error_text(busy->error()), "The local task table is busy. Try again.");
    tasks.mark_unsafe_for_test();
    EXPECT_EQ(read_error_text(tasks.observation().error()),
              "The local task table could not be read safely.");
}

TEST_F(TasksTest, ObservesAtMostTwoHundredRecordsAndNeverPartOfTheTable) {
    // These 50 ended tasks are as many as the table keeps. With the 150 running ones below, ids
    // 100 to 249, it holds exactly the 200 records that an observation may have.
    for (std::uint64_t id = 1; id <= 50; ++id) {
        ASSERT_TRUE(tasks.start_pipe(id, sh("true"), "", {"sh"}, std::nullopt, false));
    }
    ASSERT_TRUE(eventually([&] { return tasks.running().empty(); }));
    for (std::uint64_t id = 100; id < 250; ++id) {
        ASSERT_TRUE(tasks.start_pipe(id, sh("exec sleep 30"), "", {"sh"}, std::nullopt, false));
    }
    auto all = tasks.observation();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->rows.size(), 200u);
    EXPECT_EQ(all->rows.front().task, "249");
    EXPECT_EQ(all->rows.back().task, "1");
    ASSERT_TRUE(tasks.start_pipe(250, sh("exec sleep 30"), "", {"sh"}, std::nullopt, false));
    // One record more, 201 in all, turns the whole answer into an error instead of a list cut at
    // 200.
    EXPECT_EQ(read_error_text(tasks.observation().error()),
              "The local task table exceeds the observation limit.");
}

TEST_F(TasksTest, StopTerminatesTheGroupAndKillsWhatIgnoresIt) {
    EXPECT_EQ(tasks.stop(42).error().message(), "no such task");
    ASSERT_TRUE(tasks.start_as(1, {"sleep", "30"}, std::nullopt, 80, 24, false));
    ASSERT_TRUE(tasks.stop(1));
    ASSERT_TRUE(eventually([&] { return !tasks.is_running(1); }));
    EXPECT_EQ(tasks.take_endings().at(0), (Ended{.task = 1, .signal = SIGTERM}));

    auto stubborn =
        tasks.start_pipe(2, norvo_exec::SpawnSpec::make(helper).with_args({"ignore-sigterm"}), "",
                         {"helper"}, std::nullopt, false);
    ASSERT_TRUE(stubborn);
    // The "ready" line has to arrive before the stop. A terminate signal sent while the helper is
    // still starting up could end it, and the ending would show SIGTERM instead of SIGKILL.
    auto ready = await(pool, stubborn->second.next());
    EXPECT_EQ(ready, "ready");
    ASSERT_TRUE(tasks.stop(2));
    ASSERT_TRUE(eventually([&] { return tasks.ending(2).has_value(); }));
    // SIGKILL shows that the second step ran: the terminate signal was ignored, and the kill
    // followed after the fixture's 200 ms.
    EXPECT_EQ(tasks.ending(2), (Ended{.task = 2, .signal = SIGKILL}));
    // An ended task whose group is gone is stopped without a signal.
    EXPECT_TRUE(tasks.stop(2));
}

TEST_F(TasksTest, StopReachesWhatAnEndedTaskLeftInItsGroup) {
    auto started =
        tasks.start_pipe(3, norvo_exec::SpawnSpec::make(helper).with_args({"grandchild"}), "",
                         {"helper"}, std::nullopt, false);
    ASSERT_TRUE(started);
    auto pid = await(pool, started->second.next());
    ASSERT_TRUE(pid);
    pid_t grandchild = std::stoi(*pid);
    ASSERT_TRUE(eventually([&] { return tasks.ending(3).has_value(); }));
    // The task has its ending, yet a process it started is still alive. The stop below must
    // therefore signal the group even though the task itself is over.
    EXPECT_EQ(norvo_exec::is_gone(grandchild), false);
    ASSERT_TRUE(tasks.stop(3));
    EXPECT_TRUE(eventually([&] { return *norvo_exec::is_gone(grandchild); }));
}

TEST_F(TasksTest, StopEverythingKillsAtTheGraceWhatIgnoresTheTerminateSignal) {
    await(pool, tasks.stop_everything(1s));  // an empty table completes at once
    ASSERT_TRUE(tasks.start_as(1, {"sleep", "30"}, std::nullopt, 80, 24, false));
    auto stubborn =
        tasks.start_pipe(2, norvo_exec::SpawnSpec::make(helper).with_args({"ignore-sigterm"}), "",
                         {"helper"}, std::nullopt, false);
    ASSERT_TRUE(stubborn);
    EXPECT_EQ(await(pool, stubborn->second.next()), "ready");
    // The first task obeys the terminate signal within the grace, while the second ignores it and
    // is killed after 200 ms, so the two endings show different signals.
    await(pool, tasks.stop_everything(200ms));
    ASSERT_TRUE(eventually([&] { return tasks.ending(1) && tasks.ending(2); }));
    EXPECT_EQ(tasks.ending(1)->signal, SIGTERM);
    EXPECT_EQ(tasks.ending(2)->signal, SIGKILL);
}

TEST_F(TasksTest, APauseStopsEveryTaskOncePerChange) {
    std::atomic<bool> paused = false;
    // How often the watcher has looked, and how often it saw no pause.
    std::atomic<int> looks = 0;
    // Lets the test know that the watcher has seen the unpaused state, which the count of looks
    // alone cannot tell.
    std::atomic<int> unpaused_looks = 0;
    auto look = [&] {
        bool const now = paused.load();
        unpaused_looks += now ? 0 : 1;
        ++looks;
        return now;
    };
    // The watcher and its cancel share a strand, as the service's one thread runs both: a
    // cancel emitted on another of the pool's threads while the watcher is between two waits
    // would reach no wait and be lost.
    auto strand = net::make_strand(pool);
    net::cancellation_signal cancel;
    auto done = net::co_spawn(strand, tasks.stop_on_pause(look),
                              net::bind_cancellation_slot(cancel.slot(), net::use_future));

    // Ends the watcher on every way out, including an assertion that returns early. It is declared
    // after everything it refers to, so it runs before those locals go. `get` then waits for the
    // coroutine to finish, because `look` holds references to this function's counters, and the
    // fixture's `join` would otherwise wait for a watcher that never ends.
    struct Cancel {
        net::strand<net::thread_pool::executor_type>& strand;
        net::cancellation_signal& cancel;
        std::future<void>& done;

        ~Cancel() {
            net::post(strand, [&] { cancel.emit(net::cancellation_type::terminal); });
            done.get();
        }
    } cancel_at_end{strand, cancel, done};

    // Every process is a group leader that its waiter reaps: an orphan left in a group would
    // count as present until the system reaps it, however long that takes here.
    ASSERT_TRUE(tasks.start_as(1, {"sleep", "30"}, std::nullopt, 80, 24, false));
    ASSERT_TRUE(tasks.start_pipe(2, sh("exec sleep 30"), "", {"sh"}, std::nullopt, false));
    paused = true;
    ASSERT_TRUE(eventually([&] { return !tasks.is_running(1) && !tasks.is_running(2); }));
    // Still paused: a task started now keeps running until the next pause.
    ASSERT_TRUE(tasks.start_pipe(3, sh("exec sleep 30"), "", {"sh"}, std::nullopt, false));
    int const started_at = looks.load();
    // Three more looks while still paused give the watcher the chance to stop task 3 by mistake;
    // only a change to paused may do that, not the state itself.
    ASSERT_TRUE(eventually([&] { return looks.load() >= started_at + 3; }));
    EXPECT_TRUE(tasks.is_running(3));
    int const unpaused_before = unpaused_looks.load();
    paused = false;
    // The watcher must look at least once while unpaused. If `paused` went back to true between
    // two looks, it would see no change, and task 3 would keep running.
    ASSERT_TRUE(eventually([&] { return unpaused_looks.load() > unpaused_before; }));
    paused = true;
    ASSERT_TRUE(eventually([&] { return !tasks.is_running(3); }));
}

TEST_F(TasksTest, WritesStartAndEndLinesAndQueuesRecentEndsAgain) {
    auto journal = norvo_machine::journal::Journal::with_limits(tmp / "journal", 30 * 24h, 1 << 30);
    // The journal is set before the first start so that the start lines are written to it as well
    // as the ends.
    tasks.set_journal(journal);
    ASSERT_TRUE(tasks.start_pipe(1, sh("exit 4"), "", {"sh", "-c", "exit 4"}, std::nullopt, false));
    // Sealed, unlike the first task: its start line must leave out the arguments.
    ASSERT_TRUE(tasks.start_pipe(2, sh("true"), "", {"secret"}, tmp.path().string(), true));
    ASSERT_TRUE(eventually([&] { return tasks.ending(1) && tasks.ending(2); }));
    auto lines = norvo_machine::journal::tail(tmp / "journal", 10, {.kind = "task"});
    // Two tasks with a start and an end each make four lines.
    ASSERT_EQ(lines.size(), 4u);
    int starts = 0;
    for (auto const& l : lines) {
        if (l.at("event") == "start") {
            ++starts;
            // Holds in both directions: the line of task 1 has "argv", and that of the sealed task
            // 2 does not.
            EXPECT_EQ(l.as_object().contains("argv"), l.at("task") == 1);
        }
    }
    EXPECT_EQ(starts, 2);

    // A second, empty table reads the same journal, so neither recorded end has a record in it and
    // both are queued.
    auto fresh = Tasks::create(pool.get_executor());
    EXPECT_EQ(fresh.resume_from(journal), 2u);
    auto ends = fresh.take_endings();
    ASSERT_EQ(ends.size(), 2u);
    // The two tasks ran at the same time and may have ended in either order, so the ending is
    // picked by its id.
    EXPECT_EQ(ends[0].task == 1 ? ends[0] : ends[1], (Ended{.task = 1, .code = 4}));
    // Tasks still in the table are not queued again.
    EXPECT_EQ(tasks.resume_from(journal), 0u);
}

}  // namespace
}  // namespace norvo_machine::tasks

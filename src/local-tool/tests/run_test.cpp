/*
 * Runs real shell scripts as local tools, from an approved manifest through the call to the judged
 * answer, and checks what a call leaves behind. Each test writes scripts into its own temporary
 * folder, loads them with an approval and awaits calls on an io_context, with a thread pool beside
 * it for blocking work. That folder is usually also the tool's working folder, so a script leaves
 * files under $PWD for the test to read afterwards. Many tests end by checking that the scratch
 * folder is empty, since a call must remove its argument file however it ends. The process checks
 * read /proc and therefore need Linux.
 */
#include "local-tool/run.hpp"

#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/testing/temp_dir.hpp"
#include "exec/hold.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/registry.hpp"

namespace norvo_local_tool {
namespace {

namespace net = boost::asio;
using norvo_base::testing::TempDir;
using registry::CallError;
using registry::CallResult;
using registry::Registry;

std::set<std::string> const reserved{"bash"};

// An approval verifies only under the key it was made with, so approving and loading have to share
// this one.
LockKeyPtr fixed_key() {
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    return std::make_shared<LockKey const>(k);
}

// A file that does not exist reads as empty text and not as an error. Callers that turn the result
// into a number must first know that it has been written.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A capabilities folder of shell-script tools, every one approved.
struct Tools {
    Tools() {
        // As in the service: a child that exits before reading its input must not end us.
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(dir / "capabilities");
        // Made up front because scratch_empty() throws if the folder is missing.
        std::filesystem::create_directories(scratch());
    }

    // One tool "t_{name}" whose program is `script`; `more` adds manifest fields.
    // `cwd`, when given, is the tool's working folder instead of the test's folder.
    void add(std::string const& name, std::string const& script, std::string const& more = "",
             std::optional<std::string> cwd = std::nullopt) {
        // The script is stored where the manifest's relative "run" leads, the folder named after
        // the alias. It is then made executable, as it is started directly through its first line.
        auto path = dir.write(fmt::format("capabilities/{}/run", name), "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0700);
        // Every manifest tries to set NORVO_ARGS_FILE itself, to the value "wrong". A test can
        // thus see that the value set for the call wins over the manifest's.
        tools_ += fmt::format(
            R"({}{{"name":"{}","description":"d","risk":"read","transport":{{"kind":"process","argv":["run"],"cwd":"{}","env":{{"FROM_MANIFEST":"yes","NORVO_ARGS_FILE":"wrong"}}}}{}}})",
            tools_.empty() ? "" : ",", name, cwd.value_or(dir.path().string()), more);
        dir.write(
            "capabilities/" + name + ".json",
            fmt::format(
                R"({{"schema_version":1,"id":"m-{}","alias":"{}","kind":"local","tools":[{}]}})",
                name, name, tools_));
        tools_.clear();
    }

    // Approval needs the loaded definitions and their pins, so the folder is loaded twice: first
    // with an empty lock to learn the tools, then with a lock that approves each of them. Files
    // changed after this returns no longer match the approval.
    Registry load() {
        auto caps = dir / "capabilities";
        auto home = dir / "home";
        auto first = Registry::load({caps, home, reserved}, {}, key);
        lock::Lock lock;
        for (auto const& t : first.tools()) {
            lock.approve(t, *pin::hash(t), *key);
        }
        auto r = Registry::load({caps, home, reserved}, std::move(lock), key);
        // The text after << is evaluated only when the check fails, and then front() has an
        // element to return.
        EXPECT_TRUE(r.refused().empty()) << r.refused().front().error.message();
        return r;
    }

    std::filesystem::path scratch() const { return dir / "config/capabilities.run"; }

    // Blocks until the call has been answered: run() returns once the coroutine has finished and
    // its handler has filled `out`. The registry is taken by reference and is needed only that
    // long, so passing a temporary from load() works.
    std::expected<CallResult, CallError> call(Registry const& r, std::string const& name,
                                              std::string const& args = "{}") {
        net::io_context io;
        std::optional<std::expected<CallResult, CallError>> out;
        net::co_spawn(io, r.call(pool.get_executor(), name, boost::json::parse(args), scratch()),
                      [&](std::exception_ptr e, std::expected<CallResult, CallError> v) {
                          ASSERT_FALSE(e);
                          out.emplace(std::move(v));
                      });
        io.run();
        return std::move(*out);
    }

    bool scratch_empty() const { return std::filesystem::is_empty(scratch()); }

    TempDir dir;
    LockKeyPtr key = fixed_key();
    // Declared after `dir`, so it is destroyed first: its thread is joined before the temporary
    // folder goes.
    net::thread_pool pool{1};
    std::string tools_;
};

// With an output schema, stdout must be one JSON value that matches it. Without one, the caller
// gets the raw text and exit code. Both fragments begin with a comma because add() appends them to
// a tool object already begun.
std::string const with_output = R"(,"output":{"type":"object"})";
// A tool that states no input accepts no properties at all, so tests that pass arguments need
// this.
std::string const open_input = R"(,"input":{"type":"object","additionalProperties":true})";

TEST(Run, ArgumentsReachStdinAndTheFileWhichThenGoes) {
    Tools t;
    // The script copies the argument file while it runs, because the file is gone by the time the
    // call returns.
    t.add("echo_args",
          "cat > \"$PWD/stdin.txt\"; cp \"$NORVO_ARGS_FILE\" \"$PWD/file.txt\"\n"
          "env > \"$PWD/env.txt\"; echo '{\"ok\":true}'\n",
          with_output + open_input);
    auto r = t.load();
    auto got = t.call(r, "echo_args", R"({"b": [1, 2], "a": "x"})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(boost::json::serialize(std::get<boost::json::value>(*got)), R"({"ok":true})");
    // The arguments are written without spaces but in the caller's key order: "b" stays before
    // "a".
    EXPECT_EQ(read(t.dir / "stdin.txt"), R"({"b":[1,2],"a":"x"})");
    EXPECT_EQ(read(t.dir / "file.txt"), read(t.dir / "stdin.txt"));
    auto env = read(t.dir / "env.txt");
    EXPECT_NE(env.find("FROM_MANIFEST=yes\n"), std::string::npos);
    EXPECT_EQ(env.find("NORVO_ARGS_FILE=wrong"), std::string::npos);
    // The name begins with "args-" and the rest is chosen per call, so only the start is checked.
    EXPECT_NE(env.find("NORVO_ARGS_FILE=" + t.scratch().string() + "/args-"), std::string::npos);
    EXPECT_TRUE(t.scratch_empty());
}

TEST(Run, HowTheAnswerIsJudged) {
    struct Case {
        std::string script;
        std::string more;
        std::string want;  // the error text, or "raw:{exit code}:{stdout}:{truncated}"
    };

    // The first five tools have an output schema, so a failing exit, a signal or unfit output is
    // an error. The last three have none: the same exit status 3 and the same signal come back as
    // an ordinary raw result, and output that is too long is cut instead of refused.
    std::vector<Case> const cases{
        {"echo oops >&2; exit 3", with_output, "exited with status 3: oops\n"},
        {"kill -9 $$", with_output, "was ended by a signal: "},
        {"echo '{}' '{}'", with_output, "the answer is not one JSON value: trailing characters"},
        {"echo '[1]'", with_output,
         "the answer does not match the output schema at : value is not of type \"object\""},
        {"head -c 70000 /dev/zero | tr '\\0' x", with_output,
         "the answer is longer than 65536 bytes"},
        {"echo hi; echo no >&2; exit 3", "", "raw:3:hi\n:0"},
        {"kill -9 $$", "", "raw:none::0"},
        {"head -c 70000 /dev/zero | tr '\\0' x", "", "raw:0:65536:1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Tools t;
        t.add("case", cases[i].script, cases[i].more);
        auto got = t.call(t.load(), "case");
        std::string seen;
        if (!got) {
            seen = got.error().message();
        } else if (auto* raw = std::get_if<run::RawOutput>(&*got)) {
            // Long output is shown by its size: of the 70000 bytes written, 65536 are kept, giving
            // "raw:0:65536:1". Short output is shown as it is.
            auto out = raw->stdout_text.size() > 100 ? std::to_string(raw->stdout_text.size())
                                                     : raw->stdout_text;
            seen = fmt::format("raw:{}:{}:{}",
                               raw->exit_code ? std::to_string(*raw->exit_code) : "none", out,
                               raw->truncated ? 1 : 0);
        } else {
            seen = boost::json::serialize(std::get<boost::json::value>(*got));
        }
        // Only the start is compared, because the name of the signal and the details of a parse
        // error follow it.
        EXPECT_TRUE(seen.starts_with(cases[i].want)) << i << ": " << seen;
        EXPECT_TRUE(t.scratch_empty()) << i;
    }
}

TEST(Run, RefusedArgumentsStartNothing) {
    Tools t;
    // The tool states no input, so the argument "x" is not allowed. Had the script been started
    // anyway, the file "started" would give it away.
    t.add("quiet", "touch \"$PWD/started\"");
    auto got = t.call(t.load(), "quiet", R"({"x":1})");
    ASSERT_FALSE(got);
    // The outer kind says that the run failed, and the nested error says at which stage: here
    // while checking the input, before there was a process.
    EXPECT_EQ(got.error().kind, registry::CallErrorKind::run);
    EXPECT_EQ(got.error().run_error->kind, run::RunErrorKind::input);
    EXPECT_EQ(got.error().message(),
              "/x: value is not allowed: the property \"x\" is not declared");
    EXPECT_FALSE(std::filesystem::exists(t.dir / "started"));
    EXPECT_TRUE(t.scratch_empty());
}

// The working folder need not exist for the manifest to load; a call then names it, not the
// program, which is there.
TEST(Run, AMissingWorkingFolderIsNamedAsSuch) {
    Tools t;
    auto const missing = (t.dir / "not-there").string();
    t.add("nowhere", "echo '{}'", with_output, missing);
    auto got = t.call(t.load(), "nowhere");
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().run_error.has_value());
    // The load went through, so the missing folder is found only on starting the program. The
    // message is searched and not compared whole, because other words surround this part.
    EXPECT_EQ(got.error().run_error->kind, run::RunErrorKind::start);
    EXPECT_NE(got.error().message().find(
                  fmt::format("its working folder \"{}\" does not exist", missing)),
              std::string::npos)
        << got.error().message();
}

// A process that is dead but not yet collected by its parent still has its entry in /proc, with
// the state Z, and counts as not running. No entry at all also means not running.
bool running(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to find. The state letter is two characters further: in "42 (sh) S 1" the
    // parenthesis is at index 6 and the S at 8.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Run, TimeOutKillsTheWholeGroup) {
    Tools t;
    // The shell starts a second sleep in the background and records its pid. Killing the shell
    // alone would leave that one running for 300 seconds.
    t.add("slow", "sleep 300 & echo $! > \"$PWD/grandchild\"; sleep 300", R"(,"timeout_secs":1)");
    auto got = t.call(t.load(), "slow");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no answer within 1s");
    EXPECT_TRUE(t.scratch_empty());
    auto pid = std::stoi(read(t.dir / "grandchild"));
    // SIGKILL has been sent; the process is gone once the kernel has torn it down.
    for (int i = 0; i < 3000 && running(pid); ++i) {
        ::usleep(10000);
    }
    // The loop above waits at most 3000 times 10 ms, or 30 seconds, so a process that survives
    // fails the test instead of hanging it.
    EXPECT_FALSE(running(pid));
}

// A tool whose child of its own session keeps the output open: 0 once the call was answered
// and that child is gone. Holding trees makes this process a subreaper for good, so the case
// runs in a child process of its own.
int answer_beside_held_output() {
    if (norvo_exec::hold_trees() != norvo_exec::Holding::subreaper) {
        return 2;
    }
    Tools t;
    // setsid moves the child into a session of its own, out of reach of a signal to the tool's
    // group, while it inherits stdout. The pid is written to a temporary name and then renamed, so
    // "sleeper" is complete as soon as it exists. `exec` keeps that pid for the sleep itself.
    t.add("hold",
          "setsid -f sh -c 'echo $$ > \"$PWD/sleeper.tmp\"; mv \"$PWD/sleeper.tmp\" "
          "\"$PWD/sleeper\"; exec sleep 600'\necho '{\"ok\":true}'",
          with_output + R"(,"timeout_secs":20)");
    auto got = t.call(t.load(), "hold");
    if (!got) {
        return 3;  // "no answer within 20s": the output was waited for, not the program
    }
    auto sleeper = t.dir / "sleeper";
    for (int i = 0; i < 6000 && !std::filesystem::exists(sleeper); ++i) {
        ::usleep(10000);
    }
    // The child sleeps for 600 seconds, so its end within the 60 seconds allowed here means that
    // it was killed and did not just finish.
    auto pid = std::stoi(read(sleeper));
    for (int i = 0; i < 6000 && running(pid); ++i) {
        ::usleep(10000);
    }
    return running(pid) ? 4 : 0;
}

TEST(Run, IsAnsweredOnceTheProgramExitedThoughAChildOfItsOwnSessionHoldsItsOutput) {
    // In this style the child starts the test program afresh and does not go on from a bare fork,
    // which would carry over locks but not the threads that hold them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child with the returned number at once, without running exit handlers or
    // static destructors. A failure shows as code 2, 3 or 4, telling which step went wrong.
    EXPECT_EXIT(std::_Exit(answer_beside_held_output()), ::testing::ExitedWithCode(0), "");
}

TEST(Registry, PermitsApprovalAndUnknownNames) {
    Tools t;
    t.add("once", "sleep 1; echo done", R"(,"concurrency":1)");
    auto r = t.load();

    net::io_context io;
    std::vector<std::string> seen;
    // Keeps the texts in the order the calls end, which is what the test compares.
    auto record = [&](std::exception_ptr, std::expected<CallResult, CallError> v) {
        seen.push_back(v ? std::get<run::RawOutput>(*v).stdout_text : v.error().message());
    };
    // Both calls are queued before run() starts. The first takes the only permit and sleeps for a
    // second; the second does not wait for it but is refused at once, so its message is recorded
    // first.
    net::co_spawn(io, r.call(t.pool.get_executor(), "once", boost::json::object{}, t.scratch()),
                  record);
    net::co_spawn(io, r.call(t.pool.get_executor(), "once", boost::json::object{}, t.scratch()),
                  record);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"once is already running as many times as it allows",
                                              "done\n"}));
    // A third call succeeds, which shows that the permit was given back.
    auto again = t.call(r, "once");
    ASSERT_TRUE(again) << again.error().message();

    EXPECT_EQ(t.call(r, "nope").error().message(), "no local tool nope on this machine");

    auto script = std::filesystem::canonical(t.dir / "capabilities/once/run");
    // Edited after the load, when the registry already holds the tool as ready.
    t.dir.write("capabilities/once/run", "#!/bin/sh\necho edited\n");
    auto changed = t.call(r, "once");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              fmt::format("once: {} changed since it was approved; the owner approves it again on "
                          "the machine",
                          script.string()));
    // The refusal concerns that one call. The state found at load stays, so the slot does not tell
    // whether the next call will be accepted.
    EXPECT_TRUE(std::holds_alternative<registry::Ready>(r.slots().at("once").state));
}

// A tool found ready at its load is checked at each call by its files: a pinned file changed,
// a file new in a pinned folder or a pinned file gone each refuse the next call.
TEST(Registry, EachCallFindsAPinnedFileChangedNewOrGone) {
    struct Case {
        std::string_view what;
        std::string_view file;
        std::function<void(Tools&)> change;
        std::string_view says;
    };

    // "data" is pinned as a folder, which is why a file added later counts as a change just as an
    // edit or a removal does.
    std::vector<Case> const cases{
        {"changed", "data/a.txt", [](Tools& t) { t.dir.write("data/a.txt", "edited"); },
         "changed since it was approved"},
        {"new", "data/b.txt", [](Tools& t) { t.dir.write("data/b.txt", "b"); },
         "is new since the approval"},
        {"gone", "data/a.txt", [](Tools& t) { std::filesystem::remove(t.dir / "data/a.txt"); },
         "is gone since the approval"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Tools t;
        t.dir.write("data/a.txt", "a");
        t.add("pinned", "echo ran", fmt::format(R"(,"pin":["{}"])", (t.dir / "data").string()));
        auto r = t.load();
        // The call before the change must succeed, so that the refusal after it can only come from
        // the change.
        auto first = t.call(r, "pinned");
        ASSERT_TRUE(first) << first.error().message();
        c.change(t);
        auto refused = t.call(r, "pinned");
        ASSERT_FALSE(refused);
        // The folder is resolved and the file name added afterwards, because a removed file can no
        // longer be resolved itself.
        auto const file = (std::filesystem::canonical(t.dir.path()) / c.file).string();
        EXPECT_EQ(
            refused.error().message(),
            fmt::format("pinned: {} {}; the owner approves it again on the machine", file, c.says));
        EXPECT_TRUE(t.scratch_empty());
    }

    // A tool not approved at its load is refused by the whole check.
    Tools t;
    t.add("unapproved", "echo ran");
    // Loaded with an empty lock and without load(), which would have approved the tool.
    auto r = Registry::load({t.dir / "capabilities", t.dir / "home", reserved}, {}, t.key);
    auto refused = t.call(r, "unapproved");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("not approved yet"), std::string::npos)
        << refused.error().message();
}

// A call whose pinned files are all unchanged since they were last read, and whose arguments
// are small, is prepared on its caller's thread; a file to read or large arguments take the
// pool. The program is a system one, unchanged for long.
TEST(Registry, OnlyACallWithAFileToReadOrLargeArgumentsVisitsThePool) {
    struct Case {
        std::string_view what;
        bool pins_new_file;
        std::size_t argument_bytes;
        bool pooled;
    };

    std::vector<Case> const cases{
        {"nothing to read", false, 10, false},
        {"large arguments", false, 70'000, true},
        {"a file changed just now", true, 10, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Tools t;
        // Written only now, so its digest is too recent to be kept and the call has to read the
        // file again.
        auto const fresh = t.dir.write("data/new.txt", "n");
        std::filesystem::create_directories(t.dir / "capabilities/sys");
        t.dir.write(
            "capabilities/sys.json",
            fmt::format(
                R"({{"schema_version":1,"id":"m-sys","alias":"sys","kind":"local","tools":[{{"name":"sys","description":"d","risk":"read","transport":{{"kind":"process","argv":["/bin/true"]}}{}{}}}]}})",
                open_input,
                c.pins_new_file ? fmt::format(R"(,"pin":["{}"])", fresh.string()) : ""));
        auto r = t.load();
        net::io_context io;
        // An io_context stands in for the pool because its run() returns the number of handlers it
        // ran, which tells whether the call came here at all.
        net::io_context pool;
        // Without this guard run() could return for lack of work before the call has posted any,
        // and a call that needs the pool would then never end.
        auto busy = net::make_work_guard(pool);
        std::size_t pooled = 0;
        std::thread worker([&] { pooled = pool.run(); });
        std::optional<std::expected<CallResult, CallError>> out;
        net::co_spawn(
            io,
            r.call(pool.get_executor(), "sys",
                   boost::json::object{{"a", std::string(c.argument_bytes, 'x')}}, t.scratch()),
            [&](std::exception_ptr e, std::expected<CallResult, CallError> v) {
                EXPECT_FALSE(e);
                out.emplace(std::move(v));
            });
        io.run();
        // The order matters: the call is answered first, then the guard is dropped so that run()
        // can return, and joining the worker makes its count readable here.
        busy.reset();
        worker.join();
        ASSERT_TRUE(out && *out) << (out ? out->error().message() : "no answer");
        EXPECT_EQ(pooled > 0, c.pooled);
        EXPECT_TRUE(t.scratch_empty());
    }
}

TEST(Registry, ACancelledCallFreesItsPermitAndKillsItsGroup) {
    Tools t;
    // The shell writes its own pid, so the check at the end follows the program that was started
    // directly.
    t.add("long", "echo $$ > \"$PWD/pid\"; sleep 300");
    auto r = t.load();
    net::io_context io;
    net::cancellation_signal cancel;
    bool done = false;
    net::co_spawn(
        io, r.call(t.pool.get_executor(), "long", boost::json::object{}, t.scratch()),
        net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { done = true; }));
    net::steady_timer wait(io);
    // The timer runs on the same io_context as the call, so the signal is emitted on the thread
    // that runs the coroutine; a cancellation signal must not be used from two threads at once.
    // The shell creates the file before it writes to it, hence the test for empty text.
    std::function<void()> poll = [&] {
        if (std::filesystem::exists(t.dir / "pid") && !read(t.dir / "pid").empty()) {
            cancel.emit(net::cancellation_type::terminal);
            return;
        }
        wait.expires_after(std::chrono::milliseconds(10));
        wait.async_wait([&](auto) { poll(); });
    };
    poll();
    io.run();
    EXPECT_TRUE(done);
    // Permit and argument file are given up although the coroutine was cut short, so a cancelled
    // call does not block the next one.
    EXPECT_EQ(r.slots().at("long").permits->free(), 1u);
    EXPECT_TRUE(t.scratch_empty());
    auto pid = std::stoi(read(t.dir / "pid"));
    for (int i = 0; i < 3000 && running(pid); ++i) {
        ::usleep(10000);
    }
    // The kill takes effect some time after the call has ended, so the loop above gives it up to
    // 30 seconds.
    EXPECT_FALSE(running(pid));
}

}  // namespace
}  // namespace norvo_local_tool

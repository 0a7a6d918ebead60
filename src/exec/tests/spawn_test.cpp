/*
 * Starts real child processes and checks what they are given, how their ends are told and how
 * their process trees are signalled and stopped. Cases build a SpawnSpec, start it with spawn_tree
 * or spawn_pty, then drive the streams and the wait through run on a local io_context; capture
 * bundles that path where just the output and the exit matter. KillScript swaps the kill call for
 * a function of the test, so signals can be recorded or refused. Several cases end by asking
 * waitid for any child and expect ECHILD, so a test that leaves a child uncollected can fail a
 * later one in the same process.
 */
#include "exec/spawn.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/detail/kill.hpp"
#include "exec/group_guard.hpp"
#include "exec/hold.hpp"
#include "exec/tests/support/run_awaitable.hpp"

namespace norvo_exec {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::run;
// Makes an awaited operation give its error code as a value instead of throwing it, so the end of
// a stream is an ordinary result and the byte count beside it stays usable.
constexpr auto tok = net::as_tuple(net::use_awaitable);

// The build supplies this path. The first argument passed to the program picks what it does, such
// as print-env or grandchild.
std::string const helper = NORVO_EXEC_TEST_HELPER;

// Reads a stream to its end (EIO on a terminal master counts as the end).
net::awaitable<std::string> read_all(Stream& s) {
    std::string out;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tok);
        // Appended before the error is looked at, so bytes that arrive together with an error are
        // kept.
        out.append(buf, n);
        // Every error ends the loop, so a caller cannot tell a failed read from a plain end of
        // output.
        if (ec) {
            co_return out;
        }
    }
}

// Reads until `marker` has been seen.
net::awaitable<std::string> read_until(Stream& s, std::string marker) {
    std::string out;
    char buf[512];
    // Searches all the text so far, not just the last chunk: "ready" arriving as "rea" and then
    // "dy" is still found.
    while (out.find(marker) == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tok);
        // Whole chunks are kept, so the result may run on past the marker.
        out.append(buf, n);
        if (ec) {
            // The stream ended first: the caller gets the text without the marker and no error.
            break;
        }
    }
    co_return out;
}

// What capture hands back: the child's whole standard output and its collected exit.
struct Captured {
    std::string out;
    Exit exit;
};

// Runs a spec to its end. It sets stdout to a pipe whatever the caller chose; the other streams
// stay as the spec has them.
Captured capture(net::io_context& io, SpawnSpec spec) {
    spec.stdout_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    auto& child = started->first;
    auto out = child.take_stdout();
    // The closure is a temporary that lives until this statement ends, and run returns the
    // finished result within it, so the references to out and child hold for as long as the
    // coroutine runs.
    return run(io, [&]() -> net::awaitable<Captured> {
        Captured c;
        // Reading comes before waiting: a child that writes more than the pipe holds would block,
        // and a wait made first would never see it exit.
        c.out = co_await read_all(*out);
        auto e = co_await child.wait();
        EXPECT_TRUE(e);
        c.exit = *e;
        co_return c;
    }());
}

// Turns NAME=value lines into a map. A name that comes twice keeps its last value, and a value
// that holds a newline would be taken apart.
std::map<std::string, std::string> parse_env(std::string const& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign, so "A=b=c" gives "A" the value "b=c". A line without
        // one is stored under itself: npos + 1 wraps to 0, and both halves are the whole line.
        auto eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Replaces the kill call while it is in scope. The function answers 0 for success or the errno
// value itself, such as EPERM, rather than -1.
class KillScript {
public:
    explicit KillScript(std::function<int(pid_t, int)> fn) {
        detail::set_kill_for_test(std::move(fn));
    }

    // Sets an empty function, not the one that was there before, so the end of an inner script
    // also ends an outer one.
    ~KillScript() { detail::set_kill_for_test({}); }
};

TEST(ChildEnvironment, IsExactlyTheBaseEnvironmentPlusExtrasWithTheLaterPathWinning) {
    net::io_context io;
    auto spec = SpawnSpec::make(helper).with_args({"print-env"});
    spec.envs({{"NORVO_EXTRA", "1"}, {"PATH", "/opt/x:/usr/bin:/bin"}});
    std::map<std::string, std::string> expected;
    // The list may name a variable more than once. Assigning in list order lets the later entry
    // win, which is the outcome the child must show. It has to be done before the spec is moved
    // away below.
    for (auto const& [n, v] : spec.env) {
        expected[n] = v;
    }
    auto got = capture(io, std::move(spec));
    EXPECT_EQ(got.exit, Exit{.code = 0});
    // Comparing whole maps catches a variable too many as well as one that is missing or changed.
    EXPECT_EQ(parse_env(got.out), expected);
    EXPECT_EQ(parse_env(got.out)["PATH"], "/opt/x:/usr/bin:/bin");
}

// Sets up one blocked signal, one ignored signal, one handled signal and one stray descriptor in
// this process, then has children report what they see of them.
TEST(ChildStart, GivesAnEmptySignalMaskDefaultDispositionsAndNoDescriptorAboveTwo) {
    net::io_context io;
    // What the service has blocked, ignored or left open must not reach the child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask passes through both fork and exec, so SIGUSR1 would show in the child unless
    // the start clears it. The old mask is kept for the restore below.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // An ignored signal stays ignored across exec, while a handler is reset to the default there.
    // SIGUSR2 therefore tests what the program inherits, and the SIGHUP handler concerns the time
    // before it.
    auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
    // A handler of ours too: the child runs beside this thread, on its memory.
    auto old_hup = std::signal(SIGHUP, [](int) {});
    // Takes a free number above two, so a child that inherited it would list it after "0 1 2".
    int leaked = ::dup(2);  // no close-on-exec
    std::vector<Captured> masks, fds;
    // Returning once the program runs, and while the child is still on its way there.
    for (bool wait_for_program : {true, false}) {
        // Separate starts report the mask and the descriptors, and both are made once for each way
        // of returning from spawn_tree.
        auto mask = SpawnSpec::make(helper).with_args({"print-sigmask"});
        mask.wait_for_program = wait_for_program;
        masks.push_back(capture(io, std::move(mask)));
        auto open = SpawnSpec::make(helper).with_args({"print-fds"});
        open.wait_for_program = wait_for_program;
        fds.push_back(capture(io, std::move(open)));
    }
    ::close(leaked);
    // Dispositions and mask are put back before the results are compared, so later tests do not
    // start with them changed.
    std::signal(SIGHUP, old_hup);
    std::signal(SIGUSR2, old_usr2);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (std::size_t i = 0; i < masks.size(); ++i) {
        SCOPED_TRACE(i);
        // Nothing after either label: a leaked SIGUSR1 would stand under "blocked:" and a leaked
        // SIGUSR2 under "ignored:".
        EXPECT_EQ(masks[i].out, "blocked:\nignored:\n");
        EXPECT_EQ(masks[i].exit, Exit{.code = 0});
        EXPECT_EQ(fds[i].out, "0 1 2\n");
    }
}

// Stderr is a pipe in the middle turn and the null device in the turns around it, so a start that
// kept something from the one before would show.
TEST(ChildStart, GivesEachNullStreamTheNullDeviceForReadingAndWriting) {
    net::io_context io;
    // Beside a piped stream and without one, in several starts in turn.
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        auto spec = SpawnSpec::make(helper).with_args({"print-stdio"});
        spec.stdin_mode = StdioMode::Null;
        spec.stderr_mode = turn == 1 ? StdioMode::Piped : StdioMode::Null;
        auto got = capture(io, std::move(spec));
        EXPECT_EQ(got.exit, Exit{.code = 0});
        // In turn 1 the whole text is "0 /dev/null rw", "1 pipe w", "2 pipe w", "read 0", a line
        // each. The last line is the null device giving its end at once.
        EXPECT_EQ(got.out, std::string("0 /dev/null rw\n1 pipe w\n") +
                               (turn == 1 ? "2 pipe w\n" : "2 /dev/null rw\n") + "read 0\n");
    }
    // Whatever was opened to provide the null device must not stay open beside the three standard
    // streams.
    auto fds = capture(io, [] {
        auto spec = SpawnSpec::make(helper).with_args({"print-fds"});
        spec.stdin_mode = StdioMode::Null;
        return spec;
    }());
    EXPECT_EQ(fds.out, "0 1 2\n");
}

TEST(ChildStart, LeadsAProcessGroupOfItsOwn) {
    net::io_context io;
    auto started =
        spawn_tree(io.get_executor(), SpawnSpec::make(helper).with_args({"ignore-sigterm"}));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    ASSERT_TRUE(tree);
    // A process whose group id equals its own id leads that group, so a signal to the group
    // reaches it and the descendants that stay in it.
    EXPECT_EQ(::getpgid(*child.id()), *child.id());
    EXPECT_EQ(tree->pgid(), *child.id());
    ASSERT_TRUE(child.start_kill());
    auto exit = run(io, child.wait());
    EXPECT_EQ(*exit, Exit{.signal = SIGKILL});
    // Once the exit is collected the system may hand the number to another process, so the child
    // no longer offers it.
    EXPECT_FALSE(child.id());
}

TEST(ChildStart, OfAMissingProgramFailsWithTheSystemText) {
    net::io_context io;
    auto started = spawn_tree(io.get_executor(), SpawnSpec::make("/nonexistent/program"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
    // A bare name goes through the path lookup instead of straight to a file. Just the failure is
    // checked here, not its text.
    auto named = spawn_tree(io.get_executor(), SpawnSpec::make("no-such-program-here"));
    ASSERT_FALSE(named);
}

TEST(ChildStart, InAMissingFolderFailsWithTheSystemTextAndLeavesNoChild) {
    net::io_context io;
    auto spec = SpawnSpec::make("/bin/sh").with_args({"-c", "exit 0"});
    // The program itself exists, so the error below can come from nothing but the change of
    // folder.
    spec.current_dir("/nonexistent/folder");
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
    // The child that failed before its program ran was reaped: this process, whose earlier
    // children were all waited for, has none left to wait for.
    siginfo_t info{};
    // P_ALL also matches a child that ended but was not collected, and WNOWAIT leaves any such
    // child as it is. A result of -1 with ECHILD therefore means no child of any kind is left.
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), -1) << info.si_pid;
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildStart, OfSomethingThatCannotRunFailsWithTheSystemTextAndLeavesNoChild) {
    // Each fails in the child, at its exec, after the child was started.
    char dir_template[] = "/tmp/norvo-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string const dir = dir_template;
    std::string const plain = dir + "/plain";
    {
        // Mode 0644 has no execute bit, so the exec is refused even for root, although the content
        // below begins like a proper script.
        int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
        ::close(fd);
    }

    struct Case {
        std::string program;
        std::string text;
    };

    // A file without execute permission and a folder both give EACCES; a name absent from an
    // existing folder gives ENOENT.
    for (auto const& c : {Case{plain, "Permission denied (os error 13)"},
                          Case{dir, "Permission denied (os error 13)"},
                          Case{dir + "/missing", "No such file or directory (os error 2)"}}) {
        SCOPED_TRACE(c.program);
        net::io_context io;
        auto spec = SpawnSpec::make(c.program);
        spec.stdout_mode = StdioMode::Piped;
        auto started = spawn_tree(io.get_executor(), std::move(spec));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.text);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), -1) << info.si_pid;
        EXPECT_EQ(errno, ECHILD);
    }
    ::unlink(plain.c_str());
    ::rmdir(dir.c_str());
}

// With wait_for_program off, spawn_tree succeeds even when the folder or exec step will fail. The
// reason is then read from the child object, through start_error or settle_start.
TEST(ChildStart, NotWaitedForTellsAFailureInTheChildOnceItsExitIsCollected) {
    struct Case {
        std::string program;
        std::optional<std::string> cwd;
        int error;  // 0: the program runs
    };

    // /dev/null is not a regular file and /tmp is a folder, so both are refused with EACCES. The
    // last row is the good start that must report 0.
    for (auto const& c :
         {Case{"/bin/sh", "/nonexistent/folder", ENOENT}, Case{"/dev/null", std::nullopt, EACCES},
          Case{"/tmp", std::nullopt, EACCES}, Case{"/bin/true", "/", 0}}) {
        SCOPED_TRACE(c.program);
        net::io_context io;
        auto spec = SpawnSpec::make(c.program);
        if (c.cwd) {
            spec.current_dir(*c.cwd);
        }
        spec.stdout_mode = StdioMode::Piped;
        spec.wait_for_program = false;
        auto started = spawn_tree(io.get_executor(), std::move(spec));
        ASSERT_TRUE(started) << started.error().message();
        auto& child = started->first;
        // Nothing is known before the exit was collected.
        EXPECT_EQ(child.start_error(), 0);
        auto out = child.take_stdout();
        auto exit = run(io, [&]() -> net::awaitable<std::expected<Exit, std::error_code>> {
            (void)co_await read_all(*out);
            co_return co_await child.wait();
        }());
        ASSERT_TRUE(exit) << exit.error().message();
        // A child that fails before its program runs exits with 127. A program may also choose 127
        // itself, so start_error is what tells the two apart.
        EXPECT_EQ(*exit, Exit{.code = c.error == 0 ? 0 : 127});
        EXPECT_EQ(child.start_error(), c.error);
        // Settling after the wait gives the same answer again, so the order of the two calls does
        // not matter to the caller.
        EXPECT_EQ(child.settle_start(), c.error);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), -1) << info.si_pid;
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(ChildStart, AFailureInAChildNotWaitedForLeavesTheStartingThreadsErrnoAlone) {
    // The child runs on this thread's memory while the thread goes on: its failed step must
    // not land in the thread's own errno.
    net::io_context io;
    auto spec = SpawnSpec::make("/bin/sh");
    spec.current_dir("/nonexistent/folder");
    spec.wait_for_program = false;
    // Cleared first, since successful calls need not reset errno: anything found there afterwards
    // was put there during the start or the wait.
    errno = 0;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    auto pid = started->first.id();
    ASSERT_TRUE(pid);
    siginfo_t info{};
    // Blocks until the child has ended, so its failed step is surely over, yet WNOWAIT leaves the
    // exit for settle_start to collect below.
    int waited = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
    // Copied at once, before the assertions can make calls that change errno.
    int seen = errno;
    ASSERT_EQ(waited, 0);
    EXPECT_EQ(seen, 0) << std::strerror(seen);
    EXPECT_EQ(started->first.settle_start(), ENOENT);
}

TEST(ChildStart, SettlingAStartThatFailedReapsTheChild) {
    net::io_context io;
    auto spec = SpawnSpec::make("/bin/sh");
    spec.current_dir("/nonexistent/folder");
    spec.wait_for_program = false;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    auto& child = started->first;
    // No wait came before this, so settle_start itself has to find the failure and collect the
    // exit; the Reaped state and the ECHILD below show that it did.
    EXPECT_EQ(child.settle_start(), ENOENT);
    EXPECT_EQ(child.start_error(), ENOENT);
    EXPECT_EQ(child.root()->value, RootValue::Reaped);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), -1) << info.si_pid;
    EXPECT_EQ(errno, ECHILD);
}

// Starts all the children before collecting any. Even numbers run in "/", odd ones in a folder
// that does not exist.
TEST(ChildStart, ManyStartsNotWaitedForFromOneThreadEachRunTheirOwnCommandInTheirOwnFolder) {
    // Each start is on its way to its program while the thread makes the next: no two may
    // share what the child reads (its plan, strings and stack). Every other one fails in its
    // folder step, so failures and good starts are in flight side by side.
    constexpr int count = 24;
    net::io_context io;
    std::vector<Child> children;
    std::vector<std::optional<Stream>> outs;
    for (int i = 0; i < count; ++i) {
        auto spec = SpawnSpec::make("/bin/sh").with_args(
            {"-c", "echo \"$1 $PWD\"", "sh", "start" + std::to_string(i)});
        spec.current_dir(i % 2 == 0 ? std::string("/") : "/nonexistent/" + std::to_string(i));
        spec.stdout_mode = StdioMode::Piped;
        spec.wait_for_program = false;
        auto started = spawn_tree(io.get_executor(), std::move(spec));
        ASSERT_TRUE(started) << started.error().message();
        // The stream is taken out before the child is moved into the vector, and index i names the
        // same start in both lists.
        outs.push_back(started->first.take_stdout());
        children.push_back(std::move(started->first));
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        auto& child = children[static_cast<std::size_t>(i)];
        std::string out;
        auto exit = run(io, [&]() -> net::awaitable<std::expected<Exit, std::error_code>> {
            out = co_await read_all(*outs[static_cast<std::size_t>(i)]);
            co_return co_await child.wait();
        }());
        ASSERT_TRUE(exit) << exit.error().message();
        if (i % 2 == 0) {
            EXPECT_EQ(out, "start" + std::to_string(i) + " /\n");
            EXPECT_EQ(*exit, Exit{.code = 0});
            EXPECT_EQ(child.start_error(), 0);
        } else {
            // A failed start writes nothing, so text here would have come from some other child's
            // command.
            EXPECT_EQ(out, "");
            EXPECT_EQ(*exit, Exit{.code = 127});
            EXPECT_EQ(child.start_error(), ENOENT);
        }
    }
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), -1) << info.si_pid;
    EXPECT_EQ(errno, ECHILD);
}

// Each thread has its own io_context and its own result list, so what they share is the spawning
// code under test.
TEST(ChildStart, FromTwoThreadsAtOnceEachChildRunsItsOwnCommand) {
    auto starts = [](std::string tag, std::vector<std::string>& got) {
        net::io_context io;
        for (int i = 0; i < 25; ++i) {
            auto spec = SpawnSpec::make("/bin/sh").with_args(
                {"-c", "echo \"$1\"", "sh", tag + std::to_string(i)});
            got.push_back(capture(io, std::move(spec)).out);
        }
    };
    std::vector<std::string> a, b;
    // std::thread copies its arguments; std::ref makes it fill this vector. It is read only after
    // the join.
    std::thread other(starts, "a", std::ref(a));
    starts("b", b);
    other.join();
    ASSERT_EQ(a.size(), 25u);
    ASSERT_EQ(b.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        // One capture finishes before the next begins, so position i must hold start i. A mix-up
        // between the threads would show as the wrong letter.
        EXPECT_EQ(a[i], "a" + std::to_string(i) + "\n");
        EXPECT_EQ(b[i], "b" + std::to_string(i) + "\n");
    }
}

TEST(ChildStart, LooksAProgramNameUpInTheChildsPath) {
    net::io_context io;
    auto spec = SpawnSpec::make("sh").with_args({"-c", "echo $0"});
    // Replaces the whole environment, so this PATH is the one variable the child is given.
    spec.env = {{"PATH", "/bin"}};
    auto got = capture(io, std::move(spec));
    // $0 shows the name as asked for, "sh" and not "/bin/sh": the lookup finds the file but leaves
    // the first argument alone.
    EXPECT_EQ(got.out, "sh\n");
}

// Writes `text` to a new file of `mode`.
void write_file(std::string const& path, std::string const& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The descriptor, not the path, must decide what runs. Each round copies the helper to the path,
// opens it, renames a script over it and starts it by descriptor.
TEST(ChildStart, FromADescriptorRunsTheOpenedFileAfterAnotherWasRenamedOverItsPath) {
    char dir_template[] = "/tmp/norvo-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string const dir = dir_template;
    std::string const program = dir + "/program";
    std::string const other = dir + "/other";
    write_file(other, "#!/bin/sh\necho replaced\n", 0755);

    struct Case {
        char const* name;
        int flags;
        bool wait_for_program;
    };

    // An O_PATH descriptor names the file without allowing reads, so the second row shows that the
    // start does not need to read it.
    for (auto const& c : {Case{"read", O_RDONLY, true}, Case{"path only", O_PATH, true},
                          Case{"not waited for", O_RDONLY, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(std::filesystem::copy_file(helper, program));
        int fd = ::open(program.c_str(), c.flags | O_CLOEXEC);
        // Numbers 0 to 2 become the child's standard streams, so a program descriptor has to lie
        // above them.
        ASSERT_GT(fd, 2);
        ASSERT_EQ(::rename(other.c_str(), program.c_str()), 0);
        net::io_context io;
        auto spec = SpawnSpec::make(program).with_args({"print-fds"});
        spec.program_fd = fd;
        spec.wait_for_program = c.wait_for_program;
        auto got = capture(io, std::move(spec));
        ::close(fd);
        // The helper ran, not the script now at its path, and its descriptor did not follow it.
        EXPECT_EQ(got.out, "0 1 2\n");
        EXPECT_EQ(got.exit, Exit{.code = 0});
        // Moves the script back to its first name, which also frees the program path: copy_file
        // refuses a target that exists, so the next round needs it gone.
        ASSERT_EQ(::rename(program.c_str(), other.c_str()), 0);
    }

    // A script's interpreter would be handed /dev/fd/N, gone at the exec: the start fails.
    int script = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GT(script, 2);
    net::io_context io;
    auto spec = SpawnSpec::make(other);
    spec.program_fd = script;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ::close(script);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
    // Descriptor 0 falls in the range of the standard streams, and the start is refused.
    auto low = SpawnSpec::make(helper);
    low.program_fd = 0;
    EXPECT_FALSE(spawn_tree(io.get_executor(), std::move(low)));
    ::unlink(other.c_str());
    ::unlink(program.c_str());
    ::rmdir(dir.c_str());
}

// The leader ends and is collected while its grandchild lives on in the group, so the stop has to
// work through the group and not through the child.
TEST(TreeStop, EndsAGrandchildLeftBehindByItsLeader) {
    net::io_context io;
    auto spec = SpawnSpec::make(helper).with_args({"grandchild"});
    spec.stdout_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    auto out = child.take_stdout();
    auto text = run(io, read_until(*out, "\n"));
    // The helper's first line is the grandchild's id; stoi stops at the newline.
    pid_t grandchild = std::stoi(text);
    ASSERT_TRUE(run(io, child.wait()));
    EXPECT_EQ(is_gone(grandchild), false);
    EXPECT_EQ(tree->is_gone(), false);  // the grandchild still holds the group
    auto stopped = run(io, tree->stop(child, 10s));
    ASSERT_TRUE(stopped) << stopped.error().message();
    // The grandchild was re-parented, so its end shows only once it is gone from the table.
    while (!*tree->is_gone()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(tree->is_gone(), true);
}

TEST(TreeStop, KillsAChildThatIgnoresTheTerminateSignalAfterTheGrace) {
    net::io_context io;
    auto spec = SpawnSpec::make(helper).with_args({"ignore-sigterm"});
    spec.stdout_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    auto out = child.take_stdout();
    // Without this wait the terminate signal could arrive before the child ignores it, and the
    // exit would show SIGTERM instead of SIGKILL.
    run(io, read_until(*out, "ready"));
    auto stopped = run(io, tree->stop(child, 100ms));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*run(io, child.wait()), Exit{.signal = SIGKILL});
}

TEST(TreeStop, EndsAChildOnAPseudoTerminal) {
    net::io_context io;
    auto pty = spawn_pty(io.get_executor(), {.program = helper, .args = {"is-tty"}});
    ASSERT_TRUE(pty) << pty.error().message();
    auto text = run(io, read_all(*pty->reader));
    // The terminal turns each "\n" the program writes into "\r\n", so text read from the master
    // side has both characters.
    EXPECT_EQ(text, "tty sid=1\r\n");

    auto sleeper = spawn_pty(io.get_executor(),
                             {.program = "/bin/sh", .args = {"-c", "echo ready; exec sleep 100"}});
    ASSERT_TRUE(sleeper);
    run(io, read_until(*sleeper->reader, "ready"));
    ASSERT_TRUE(run(io, sleeper->tree->stop(sleeper->child, 10s)));
    EXPECT_EQ(*run(io, sleeper->child.wait()), Exit{.signal = SIGTERM});
}

// The text is columns by rows: 0 and 0 come out as "1x1", while 300 and 7 pass through as "300x7".
TEST(SpawnPty, RaisesAZeroWindowToOneByOne) {
    net::io_context io;
    auto pty = spawn_pty(io.get_executor(),
                         {.program = helper, .args = {"print-winsize"}, .cols = 0, .rows = 0});
    ASSERT_TRUE(pty);
    EXPECT_EQ(run(io, read_all(*pty->reader)), "1x1\r\n");
    auto wide = spawn_pty(io.get_executor(),
                          {.program = helper, .args = {"print-winsize"}, .cols = 300, .rows = 7});
    EXPECT_EQ(run(io, read_all(*wide->reader)), "300x7\r\n");
}

TEST(SpawnPty, SetsTheExtraVariablesOverTheBaseEnvironment) {
    net::io_context io;
    auto pty =
        spawn_pty(io.get_executor(),
                  {.program = helper, .args = {"print-env"}, .env = {{"TERM", "xterm-256color"}}});
    ASSERT_TRUE(pty);
    auto text = run(io, read_all(*pty->reader));
    // The line end belongs to the search, so a longer value that merely begins this way would not
    // match.
    EXPECT_NE(text.find("TERM=xterm-256color\r\n"), std::string::npos);
}

TEST(TreeSignal, RefusesWhenTheLeadersIdNowNamesAnotherProcess) {
    net::io_context io;
    auto started = spawn_tree(io.get_executor(), SpawnSpec::make("/bin/true"));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    // Collecting the exit frees the leader's id, which is what makes it possible for the number to
    // name some other process.
    ASSERT_TRUE(run(io, child.wait()));
    std::vector<std::pair<pid_t, int>> sent;
    // Answering 0 to everything makes the old id look alive again. The tree must conclude that it
    // is a stranger's and hold the signal back.
    KillScript script([&](pid_t pid, int sig) {
        sent.emplace_back(pid, sig);
        return 0;  // the probe finds a process under the freed id
    });
    auto r = tree->signal(Signal::Term);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "that id now names another process; nothing was sent");
    EXPECT_EQ(tree->is_gone(), true);
    for (auto const& [pid, sig] : sent) {
        // Signal 0 delivers nothing and just asks whether the target exists.
        EXPECT_EQ(sig, 0) << "only probes may go out";
    }
}

TEST(TreeSignal, RefusesOnceTheChildWasDroppedWithoutAWait) {
    net::io_context io;
    std::optional<Tree> tree;
    {
        auto spec = SpawnSpec::make(helper).with_args({"ignore-sigterm"});
        spec.kill_on_drop = true;
        auto started = spawn_tree(io.get_executor(), std::move(spec));
        ASSERT_TRUE(started);
        // The tree is copied out and outlives the child, which is dropped at the end of this block
        // without its exit being collected.
        tree = started->second;
    }
    int calls = 0;
    // Set after the block, so the kill made at the drop is not counted. The comma expression
    // counts the call and then answers 0.
    KillScript script([&](pid_t, int) { return ++calls, 0; });
    auto r = tree->signal(Signal::Kill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "process tree ownership is unknown; nothing was sent");
    auto gone = tree->is_gone();
    // An error rather than true or false: with ownership unknown, the tree claims neither that the
    // group is there nor that it is gone.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ExecErrorKind::ownership_unknown);
    EXPECT_EQ(calls, 0);
}

TEST(TreeSignal, TellsARefusalFromAMissingGroupByTheKillCallsOwnError) {
    net::io_context io;
    auto spec = SpawnSpec::make(helper).with_args({"ignore-sigterm"});
    spec.stdout_mode = StdioMode::Null;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    {
        KillScript script([](pid_t, int) { return EPERM; });
        EXPECT_EQ(tree->signal(Signal::Term).error().message(),
                  "not allowed to signal that process");
        // Takes over from the script above, which is still in scope. Both end with the block, so
        // the kill after it really reaches the child.
        KillScript esrch([](pid_t, int) { return ESRCH; });
        EXPECT_EQ(tree->signal(Signal::Hup).error().message(), "no such process");
    }
    ASSERT_TRUE(tree->signal(Signal::Kill));
    EXPECT_EQ(*run(io, child.wait()), Exit{.signal = SIGKILL});
}

// To the kill call these numbers mean more than one process: 0 is the caller's own group, -4 is
// group 4 and -1 is everything it may signal. They have to be refused before the call.
TEST(StopProcess, RefusesIdsThatNameNoProcessWithoutAnySystemCall) {
    int calls = 0;
    KillScript script([&](pid_t, int) { return ++calls, 0; });
    EXPECT_EQ(stop_process(0, Signal::Term).error().message(), "not a process id");
    EXPECT_EQ(stop_process(-4, Signal::Kill).error().message(), "not a process id");
    EXPECT_EQ(is_gone(-1).error().message(), "not a process id");
    EXPECT_EQ(calls, 0);
}

TEST(StartKill, RefusesWhenOwnershipIsUnknownAfterAFailedWait) {
    net::io_context io;
    auto started = spawn_tree(io.get_executor(), SpawnSpec::make("/bin/true"));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    // root() gives access to the state the child itself consults, so writing it here changes what
    // start_kill decides.
    child.root()->value = RootValue::Unknown;  // as a failed wait leaves it
    int calls = 0;
    {
        KillScript script([&](pid_t, int) { return ++calls, 0; });
        auto r = child.start_kill();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "process ownership is unknown");
    }
    EXPECT_EQ(calls, 0);
    // Unknown is not final: a wait that succeeds still yields the exit and moves the state to
    // Reaped.
    EXPECT_EQ(*run(io, child.wait()), Exit{.code = 0});
    EXPECT_EQ(child.root()->value, RootValue::Reaped);
}

TEST(ChildExit, IsNotCollectedWhileTheLeaderRunsAndItsWatchWakesOnceItEnded) {
    net::io_context io;
    // read blocks until a line or the end of input comes; either way the shell goes on to exit
    // with 3, a code that cannot be mistaken for a plain success.
    auto spec = SpawnSpec::make("/bin/sh").with_args({"-c", "read line; exit 3"});
    spec.stdin_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    auto& child = started->first;
    auto pid = child.id();
    ASSERT_TRUE(pid);
    auto input = child.take_stdin();
    ASSERT_TRUE(input);
    // The leader waits for its input: nothing to collect, and the id stays its own.
    EXPECT_FALSE(child.try_wait());
    EXPECT_EQ(child.id(), pid);
    EXPECT_EQ(child.root()->value, RootValue::Running);

    // Stays empty until the handler runs, which keeps "not called yet" apart from "called without
    // an error".
    std::optional<boost::system::error_code> woken;
    child.watch_exit([&](boost::system::error_code ec) { woken = ec; });
    input.reset();  // the end of its input ends it
    // Runs one handler at a time. It stops once the watch has fired, or when ten seconds pass
    // without a handler or no work is left, so a watch that never fires fails the test rather than
    // hanging it.
    while (!woken && io.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(woken);
    EXPECT_FALSE(*woken) << woken->message();
    // The watch merely tells that the leader ended; this call is what collects the exit and gives
    // up the id.
    auto first = child.try_wait();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error().message();
    EXPECT_EQ(**first, Exit{.code = 3});
    EXPECT_EQ(child.root()->value, RootValue::Reaped);
    EXPECT_FALSE(child.id());
    // Collected once, the status is given again without another wait.
    auto again = child.try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, Exit{.code = 3});
}

TEST(GroupGuard, KillsTheWholeGroupWhenItGoes) {
    net::io_context io;
    auto spec = SpawnSpec::make(helper).with_args({"grandchild"});
    spec.stdout_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    auto& [child, tree] = *started;
    auto out = child.take_stdout();
    pid_t grandchild = std::stoi(run(io, read_until(*out, "\n")));
    // With the leader already collected, the grandchild is what remains of the group when the
    // guard goes.
    ASSERT_TRUE(run(io, child.wait()));
    { GroupGuard guard(tree); }
    // The kill is sent at once, but the grandchild counts as gone only after whichever process
    // inherited it has collected it, hence the polling.
    while (!*tree->is_gone()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(is_gone(grandchild), true);
    EXPECT_EQ(cannot_start("/x", ExecError::io(ENOENT)),
              "cannot start /x: No such file or directory (os error 2)");
}

// A leader whose child of its own session holds the output: 0 once the output ended and that
// child is gone.
int end_after_exit_case() {
    // Descendants orphaned below a subreaper are re-parented to it instead of to init, which keeps
    // a process that left the leader's group within reach.
    if (hold_trees() != Holding::subreaper) {
        return 2;
    }
    net::io_context io;
    // setsid -f forks, so the leader exits with 0 while the sleeper goes on in its own session,
    // out of reach of a signal to the group. The single quotes leave $$ to the inner shell, and
    // exec keeps that id, so the printed number is the sleeper's.
    auto spec =
        SpawnSpec::make("/bin/sh").with_args({"-c", "setsid -f sh -c 'echo $$; exec sleep 600'"});
    spec.stdout_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    if (!started || !started->second) {
        return 3;
    }
    auto& child = started->first;
    auto out = child.take_stdout();
    // Has to come before the read: otherwise the read would wait for the sleeper, which keeps the
    // pipe open for 600 seconds.
    end_after_exit(io.get_executor(), child, *started->second, 100ms);
    // The end of the output comes only once the sleeper, which holds it, is gone.
    auto text = run(io, read_all(*out));
    pid_t sleeper = std::stoi(text);
    if (*run(io, child.wait()) != Exit{.code = 0}) {
        return 4;
    }
    // Signal 0 still succeeds for a process that ended but was not collected, so the loop lasts
    // until the sleeper has been reaped as well.
    while (::kill(sleeper, 0) == 0) {
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Holding trees makes this process a subreaper for good, so the case runs in a child of its own.
TEST(EndAfterExit, ClosesTheOutputAChildOfItsOwnSessionHeldOpenAndEndsThatChild) {
    // This style runs the test binary afresh for the death test instead of just forking, so the
    // case does not inherit threads or children of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The case's result becomes the exit status, so a failure reports 2, 3 or 4. _Exit skips the
    // exit handlers and static destructors of the test program.
    EXPECT_EXIT(std::_Exit(end_after_exit_case()), ::testing::ExitedWithCode(0), "");
}

TEST(ShellLine, PassesTheLineWhole) {
    // The line stays a single argument despite its spaces and semicolon; splitting it is left to
    // the shell.
    EXPECT_EQ(shell_line("a b; c"), (std::vector<std::string>{"/bin/sh", "-c", "a b; c"}));
}

}  // namespace
}  // namespace norvo_exec

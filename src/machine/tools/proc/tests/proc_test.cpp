#include "machine/tools/proc/proc.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"

extern char** environ;

namespace norvo_machine::tools::proc {
namespace {

namespace net = boost::asio;
using norvo_base::testing::TempDir;
using norvo_platform::proc::ProcFs;
using norvo_tools::ErrorCode;

/// A child of this test, killed and reaped when the value goes.
struct Child {
    pid_t pid = -1;

    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    }

    Child(Child const&) = delete;

    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

Self self() { return Self::current(); }

std::expected<ProcKillOut, ToolError> run_kill(ProcKill args) {
    net::io_context io;
    auto f = net::co_spawn(io, proc_kill(std::move(args), ProcFs(), self()), net::use_future);
    io.run();
    return f.get();
}

/// Waits (bounded) until the child has set its signal disposition up.
void wait_until_ignoring_term(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        auto status = norvo_platform::sys::read_file("/proc/" + std::to_string(pid) + "/status");
        if (status) {
            auto at = status->find("SigIgn:");
            if (at != std::string::npos) {
                auto mask = std::stoull(status->substr(at + 7), nullptr, 16);
                if (mask & (1ull << (SIGTERM - 1))) {
                    return;
                }
            }
        }
        ::usleep(10'000);
    }
}

TEST(ProcKillTest, PidsThatToolsMayNotStopTouchNothing) {
    struct Case {
        std::uint64_t pid;
        ErrorCode code;
        std::string text;
    } cases[] = {
        {0, ErrorCode::denied, "pid 0 is not one tools may stop"},
        {1, ErrorCode::denied, "pid 1 is not one tools may stop"},
        {self().pid, ErrorCode::denied,
         "pid " + std::to_string(self().pid) + " is not one tools may stop"},
        {4294967295u, ErrorCode::not_found, "no observed process 4294967295; nothing was sent"},
    };

    for (auto const& c : cases) {
        auto got = signal_checked(ProcFs(), c.pid, KillSignal::kill, self());
        ASSERT_FALSE(got) << c.pid;
        EXPECT_EQ(got.error(), (ToolError{c.code, c.text}));
    }
}

std::string stat_of(int ppid, std::uint64_t ticks, char state = 'S') {
    return "1 (x) " + std::string(1, state) + " " + std::to_string(ppid) +
           " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 1 1 1\n";
}

TEST(CheckedStartTest, FixtureTexts) {
    TempDir root;
    auto proc = [&](int pid, std::string status, std::uint64_t ticks, char state = 'S') {
        root.write(std::to_string(pid) + "/stat", stat_of(1, ticks, state));
        if (!status.empty()) {
            root.write(std::to_string(pid) + "/status", status);
        }
    };
    proc(10, "Uid:\t7\t7\t7\t7\n", 5);
    proc(20, "Uid:\t7\t7\t7\t7\n", 500);
    proc(21, "Uid:\t8\t8\t8\t8\n", 500);
    proc(22, "Uid:\t7\t0\t0\t0\n", 500);  // set-uid: another user's
    proc(23, "", 500);
    proc(24, "Uid:\t7\t7\t7\t7\n", 0);
    proc(25, "Uid:\t7\t7\t7\t7\n", 500, 'Z');
    ProcFs table(root.path());
    Self me{10, 7};

    struct Case {
        std::uint32_t pid;
        std::optional<std::uint64_t> expected;
        std::optional<ToolError> error;
    } cases[] = {
        {20, std::nullopt, std::nullopt},
        {20, 500, std::nullopt},
        {20, 501,
         ToolError{ErrorCode::not_found,
                   "process 20 has a different reported start time; nothing was sent"}},
        {21, std::nullopt,
         ToolError{ErrorCode::denied, "process 21 belongs to another user; nothing was sent"}},
        {22, std::nullopt,
         ToolError{ErrorCode::denied, "process 22 belongs to another user; nothing was sent"}},
        {23, std::nullopt,
         ToolError{ErrorCode::denied,
                   "process 23 ownership could not be verified; nothing was sent"}},
        {24, std::nullopt,
         ToolError{ErrorCode::denied, "process 24 start time is unavailable; nothing was sent"}},
        {99, std::nullopt,
         ToolError{ErrorCode::not_found, "no observed process 99; nothing was sent"}},
    };

    for (auto const& c : cases) {
        auto got = checked_start(table, c.pid, me, c.expected);
        if (c.error) {
            ASSERT_FALSE(got) << c.pid;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got) << c.pid;
            EXPECT_EQ(*got, 500u);
        }
    }
    EXPECT_TRUE(is_zombie(table, 25));
    EXPECT_FALSE(is_zombie(table, 20));
    EXPECT_FALSE(is_zombie(table, 99));
    EXPECT_EQ(checked_start(ProcFs(root / "none"), 20, me, std::nullopt).error(),
              (ToolError{ErrorCode::failed, "Process observation is unavailable."}));
}

TEST(StopErrorTest, CodesByFailure) {
    EXPECT_EQ(stop_error(5, ESRCH),
              (ToolError{ErrorCode::not_found, "process 5: no such process; nothing was sent"}));
    EXPECT_EQ(stop_error(5, EPERM).code, ErrorCode::denied);
    EXPECT_EQ(stop_error(5, EINVAL).code, ErrorCode::bad_args);
    EXPECT_EQ(stop_error(5, EIO).code, ErrorCode::failed);
}

TEST(ProcKillTest, AnEndedChildCountsAsExited) {
    Child sleeper({"/bin/sleep", "30"});
    auto got = run_kill(ProcKill{.pid = sleeper.id(), .signal = std::nullopt, .wait_secs = 3});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->pid, sleeper.id());
    EXPECT_EQ(got->signal, KillSignal::term);
    EXPECT_TRUE(got->exited);  // a zombie until reaped
}

TEST(ProcKillTest, AnIgnorerWithNoWaitHasNotExited) {
    Child ignorer({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
    wait_until_ignoring_term(ignorer.pid);
    auto got = run_kill(ProcKill{.pid = ignorer.id(), .signal = KillSignal::term, .wait_secs = 0});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->exited);
}

TEST(ProcKillTest, AnotherUsersProcessIsNeverSignalled) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a process as another user";
    }
    Child other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "/bin/sleep", "30"});
    // Wait (bounded) for the identity change to show.
    for (int i = 0; i < 500; ++i) {
        auto p = ProcFs().process(other.id(), {.cmdline = false, .cwd = false});
        if (p && p->uids && p->uids->real == 65534) {
            break;
        }
        ::usleep(10'000);
    }
    auto got = signal_checked(ProcFs(), other.id(), KillSignal::kill, self());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::denied);
    EXPECT_EQ(::waitpid(other.pid, nullptr, WNOHANG), 0);  // still running
}

TEST(OpenFilesTest, SeesAChildsFileAndRemovesItsCanary) {
    TempDir tmp;
    auto held = tmp.write("held.txt", "x");
    Child holder({"/bin/sh", "-c", "exec 3<\"$0\"; exec sleep 30", held.string()});
    exec::SpillFolder folder(tmp.path(), ::geteuid());
    std::optional<std::set<std::string>> files;
    for (int i = 0; i < 500; ++i) {
        files = open_files(folder, ProcFs());
        if (files && files->contains(held.string())) {
            break;
        }
        ::usleep(10'000);
    }
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->contains(held.string()));
    EXPECT_TRUE(std::filesystem::is_empty(folder.private_path()));
}

TEST(OpenFilesTest, UnusableTemporaryFolderGivesNothing) {
    TempDir tmp;
    exec::SpillFolder folder(tmp / "missing", ::geteuid());
    EXPECT_FALSE(open_files(folder, ProcFs()));
}

}  // namespace
}  // namespace norvo_machine::tools::proc

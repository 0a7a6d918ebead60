/*
 * Checks the worktree helpers from text parsing up to running a real child process. The parsing
 * tests feed literal git output or JSON and compare the whole result, so they need no repository.
 * The process tests share a fixture that writes a shell script to a temporary folder and passes it
 * to `run` as the git program. The first argument a test gives selects what the script does:
 * succeed, fail, report its surroundings or hang.
 */
#include "machine/tools/disk/worktrees.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/disk/tests/support/disk_fixture.hpp"

namespace norvo_machine::tools::disk {
namespace {

namespace fs = std::filesystem;
using testing::write;
using worktrees::Listed;

TEST(PorcelainTest, BlocksGiveTheirPathAndLock) {
    // Blocks end at an empty line, with or without a carriage return. A lock counts with or
    // without a reason after it, but `lockedx` is another word and leaves `c` unlocked. The block
    // without a `worktree` line yields no entry.
    auto got = worktrees::read_porcelain(
        "worktree /p\nHEAD abc\nbranch refs/heads/main\n\n"
        "worktree /p/.claude/worktrees/a\r\nHEAD def\r\nlocked\r\n\r\n"
        "worktree /p/.claude/worktrees/b\nlocked because I say so\n\n"
        "HEAD 123\ndetached\n\n"
        "worktree /p/.claude/worktrees/c\nlockedx\n");
    EXPECT_EQ(got, (std::vector<Listed>{{"/p", false},
                                        {"/p/.claude/worktrees/a", true},
                                        {"/p/.claude/worktrees/b", true},
                                        {"/p/.claude/worktrees/c", false}}));
    EXPECT_TRUE(worktrees::read_porcelain("").empty());
}

TEST(StatusTest, OnlyRebuildableIgnoredFilesLetAWorktreeGo) {
    struct Case {
        std::string_view text;
        std::optional<std::string> keep;
    };

    // Ignored entries are judged by whole path components at any depth: `a/target/debug/x` may go,
    // while `targets/x` keeps the worktree. The reason names the first offending path, hence
    // `.env` and not `.env.local`. Only one space follows the `!!` marker, so the second one in
    // `!!  odd` belongs to the file name.
    Case const cases[] = {
        {"", std::nullopt},
        {"!! node_modules/\n!! a/target/debug/x\n!! .venv/\n", std::nullopt},
        {"!! src/__pycache__/m.pyc\n", std::nullopt},
        {"?? new.txt\n", "uncommitted changes"},
        {"!! node_modules/\n M src/a.c\n", "uncommitted changes"},
        {"!! node_modules/\n!! .env\n!! .env.local\n",
         "ignored files that are not rebuildable: .env"},
        {"!! targets/x\n", "ignored files that are not rebuildable: targets/x"},
        {"!!  odd\n", "ignored files that are not rebuildable:  odd"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(worktrees::status_keep(c.text), c.keep);
    }
}

TEST(ProjectKeysTest, OnlyAbsoluteKeysOfTheProjectsObjectInSortedOrder) {
    EXPECT_EQ(
        worktrees::project_keys(
            R"({"projects":{"/b":{},"rel/a":{},"/a":{"x":1}},"other":{"/c":{}}})", "projects"),
        (std::vector<std::string>{"/a", "/b"}));
    for (std::string_view bad : {"", "[]", R"({"projects":[]})", R"({"projects":{"/a":1})",
                                 R"({"other":{"/a":{}}})", "\xff"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_TRUE(worktrees::project_keys(bad, "projects").empty());
    }
}

TEST(ReadRegularTest, AFifoIsNotReadAndDoesNotBlock) {
    norvo_base::testing::TempDir tmp;
    // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_regular(tmp / "fifo", 100));
    write(tmp / "file", "hello");
    EXPECT_EQ(read_regular(tmp / "file", 100), "hello");
    // The file has five bytes: over the limit the result is nothing, not the first four bytes.
    EXPECT_FALSE(read_regular(tmp / "file", 4));
    EXPECT_FALSE(read_regular(tmp / "missing", 100));
}

TEST(GitEnvTest, TheBaseWithTheFourSettingsAndWithoutGitsLocations) {
    // An inherited `GIT_DIR` or `GIT_WORK_TREE` would point git at another repository than the
    // folder it is run for, so both must vanish. `GIT_OPTIONAL_LOCKS` and `LC_ALL` are replaced
    // rather than kept.
    auto env = worktrees::git_env({{"PATH", "/bin"},
                                   {"GIT_DIR", "/evil"},
                                   {"GIT_WORK_TREE", "/evil"},
                                   {"GIT_OPTIONAL_LOCKS", "1"},
                                   {"LC_ALL", "de_DE"},
                                   {"HOME", "/h"}});
    EXPECT_EQ(env, (norvo_exec::Env{{"PATH", "/bin"},
                                    {"HOME", "/h"},
                                    {"GIT_TERMINAL_PROMPT", "0"},
                                    {"GIT_PAGER", "cat"},
                                    {"GIT_OPTIONAL_LOCKS", "0"},
                                    {"LC_ALL", "C"}}));
}

// Polls for about five seconds at most, because a killed process does not vanish at once. A zombie
// counts as gone: it has ended and only waits to be reaped.
bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        // The command name stands in parentheses and may itself contain `)` or spaces, so the
        // state letter is found from the last one: in `42 (a) b) Z 1` it is two characters further
        // on.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

class GitRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script takes its folder from the second argument and drops two, so `$1` is then the
        // test's own word. In `hang` one sleeper stays in the script's process group, the other
        // leaves it through `setsid`, and `wait` keeps the script itself alive.
        git = write(tmp / "git",
                    "#!/bin/sh\n"
                    "cd \"$2\" || exit 9\n"
                    "shift 2\n"
                    "case \"$1\" in\n"
                    "  ok) printf 'out \\377\\n'; echo err >&2 ;;\n"
                    "  fail) echo partial; exit 1 ;;\n"
                    "  where) pwd; cat; echo \"[$GIT_PAGER][$LC_ALL][$GIT_TERMINAL_PROMPT]\" ;;\n"
                    "  hang) echo started; sleep 60 & echo $! > group.pid;"
                    " setsid sleep 60 & echo $! > daemon.pid; wait ;;\n"
                    "esac\n");
        fs::permissions(git, fs::perms::owner_all);
    }

    norvo_base::testing::TempDir tmp;
    fs::path git;
};

TEST_F(GitRunTest, GivesStandardOutputOnlyOnSuccess) {
    // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as the replacement
    // character U+FFFD.
    EXPECT_EQ(worktrees::run(git, tmp.path(), {"ok"}), "out \xEF\xBF\xBD\n");
    EXPECT_EQ(worktrees::run(git, tmp.path(), {"fail"}), std::nullopt);
    EXPECT_EQ(worktrees::run(tmp / "no-git", tmp.path(), {"ok"}), std::nullopt);
    // The script's `cat` adds nothing and ends at once, which shows that the child's standard
    // input is empty.
    EXPECT_EQ(worktrees::run(git, tmp.path(), {"where"}), tmp.path().native() + "\n[cat][C][0]\n");
}

TEST_F(GitRunTest, AHungGitIsKilledWithItsGroupAtItsLimitAndGivesNothing) {
    // Two seconds leave the script time to write its pid files, yet are far below the sleepers'
    // sixty.
    EXPECT_EQ(worktrees::run(git, tmp.path(), {"hang"}, std::chrono::milliseconds{2000}),
              std::nullopt);
    auto pid_in = [&](char const* name) {
        pid_t pid = 0;
        std::ifstream(tmp / name) >> pid;
        return pid;
    };
    pid_t const member = pid_in("group.pid");
    pid_t const daemon = pid_in("daemon.pid");
    ASSERT_GT(member, 0);
    EXPECT_TRUE(gone(member));
    // The pid stays 0 if its file is missing, and `kill` with 0 would signal the test's own
    // process group.
    if (daemon > 0) {
        ::kill(daemon, SIGKILL);  // it left the group and held the pipe; it did not hold us
    }
}

}  // namespace
}  // namespace norvo_machine::tools::disk

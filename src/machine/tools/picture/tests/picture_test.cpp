#include "machine/tools/picture/picture.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/picture/scan_lock.hpp"

namespace norvo_machine::picture {
namespace {

using norvo_base::testing::TempDir;

constexpr std::uint32_t own = 10;

Node node(std::uint32_t pid, std::optional<std::uint32_t> ppid, std::string name,
          std::vector<std::string> args = {}, std::uint64_t started = 100, bool same = true) {
    return Node{pid, ppid, std::move(name), std::move(args), std::nullopt, started, same};
}

std::map<std::uint32_t, std::string> authors(Classified const& c) {
    std::map<std::uint32_t, std::string> out;
    for (auto const& p : c.procs) {
        out[p.pid] = p.author;
    }
    return out;
}

TEST(AgentOfTest, NameThenFirstTwoArguments) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> want;
    } cases[] = {
        {"claude", {}, "agent:claude-code"},
        {"node", {"node", "/usr/local/bin/codex"}, "agent:codex"},
        {"node", {"/opt/claude"}, "agent:claude-code"},
        {"node", {"a", "b", "codex"}, std::nullopt},  // only two arguments count
        {"Claude", {}, std::nullopt},
        {"codex", {"claude"}, "agent:codex"},  // the name comes first
        {"node", {"codex/"}, std::nullopt},
    };

    for (auto const& c : cases) {
        EXPECT_EQ(agent_of(c.name, c.args), c.want) << c.name;
    }
}

TEST(IsShellTest, LoginDashesAndExactNames) {
    for (auto s : {"sh", "-zsh", "--bash", "fish", "dash", "tcsh", "ksh"}) {
        EXPECT_TRUE(is_shell(s)) << s;
    }
    for (auto s : {"", "-", "bash5", "Bash", "shell", "csh"}) {
        EXPECT_FALSE(is_shell(s)) << s;
    }
}

TEST(ClassifyTest, AuthorsFromTheChainOfParents) {
    std::vector<Node> nodes = {
        node(1, 0, "init"),
        node(20, 1, "-zsh"),
        node(21, 20, "claude"),                                  // user: a shell above
        node(22, 20, "node", {"node", "/usr/local/bin/codex"}),  // user too
        node(23, 1, "node", {"node", "/usr/local/bin/codex"}),   // its own agent id
        node(24, 21, "bash"),                                    // a shell: never listed
        node(25, 24, "make"),                                    // claude above, shells between
        node(26, 1, "daemon"),                                   // nobody: counted
        node(27, 20, "vim", {}, 100, false),                     // another user's
        node(30, 1, "task-shell"),                               // a task
        node(31, 30, "child-of-task"),
        node(32, own, "child-of-service"),
        node(own, 1, "norvo"),
        node(33, 99, "orphan-under-missing"),  // parent unknown: nobody
    };
    auto got = classify(nodes, {30}, own);
    EXPECT_EQ(authors(got), (std::map<std::uint32_t, std::string>{
                                {21, "user"},
                                {22, "user"},
                                {23, "agent:codex"},
                                {25, "agent:claude-code"},
                            }));
    EXPECT_EQ(got.others, 3u);  // init, the daemon and the orphan
}

TEST(ClassifyTest, ParentCycleEnds) {
    std::vector<Node> nodes = {node(5, 6, "a"), node(6, 5, "b")};
    auto got = classify(nodes, {}, own);
    EXPECT_TRUE(got.procs.empty());
    EXPECT_EQ(got.others, 2u);
}

TEST(ClassifyTest, NewestTwoHundredListedAndTheRestCounted) {
    std::vector<Node> nodes = {node(2, 0, "zsh")};
    for (std::uint32_t i = 0; i < 250; ++i) {
        nodes.push_back(node(1000 + i, 2, "job", {}, 5000 + i / 2));
    }
    auto got = classify(nodes, {}, own);
    ASSERT_EQ(got.procs.size(), 200u);
    EXPECT_EQ(got.others, 50u);
    EXPECT_EQ(got.procs.front().pid, 1249u);
    EXPECT_EQ(got.procs[1].pid, 1248u);  // equal start: the higher pid first
    EXPECT_EQ(got.procs.back().pid, 1050u);
}

std::string stat_of(std::string_view comm, int ppid, std::uint64_t ticks) {
    return "1 (" + std::string(comm) + ") S " + std::to_string(ppid) +
           " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 1 1 1\n";
}

TEST(CaptureNodesTest, FixtureOwnersNamesArgumentsAndStart) {
    TempDir root;
    root.write("stat", "cpu 1 1 1 1\ncpu0 1 1 1 1\nbtime 1000\n");
    root.write("10/stat", stat_of("norvo", 1, 0));
    root.write("10/status", "Uid:\t500\t500\t500\t500\n");
    root.write("11/stat", stat_of(") R 1 (", 10, 500));
    root.write("11/status", "Uid:\t500\t500\t500\t500\n");
    std::string args;
    for (int i = 0; i < 40; ++i) {
        args += "arg" + std::to_string(i) + '\0';
    }
    args += std::string(400, 'x') + '\0';
    root.write("11/cmdline", args);
    root.write("12/stat", stat_of("/usr/bin/sudo", 10, 0));
    root.write("12/status", "Uid:\t500\t0\t0\t0\n");  // set-uid: another user's
    root.write("13/stat", stat_of("bad\xff", 1, 0));
    root.write("13/status", "Uid:\t500\t500\t500\t500\n");
    norvo_platform::proc::ProcFs table(root.path());
    auto nodes = capture_nodes(table, Mode::full, Self{10, 500});
    ASSERT_TRUE(nodes);
    std::map<std::uint32_t, Node> by_pid;
    for (auto& n : *nodes) {
        by_pid[n.pid] = n;
    }
    ASSERT_EQ(by_pid.size(), 4u);
    EXPECT_EQ(by_pid[11].name, ") R 1 (");
    EXPECT_EQ(by_pid[11].ppid, 10u);
    EXPECT_EQ(by_pid[11].started, 1005u);  // 500 ticks at 100 a second
    EXPECT_EQ(by_pid[11].args.size(), 32u);
    EXPECT_TRUE(by_pid[11].same_user);
    EXPECT_EQ(by_pid[12].name, "sudo");
    EXPECT_FALSE(by_pid[12].same_user);
    EXPECT_EQ(by_pid[13].name, "bad\xEF\xBF\xBD");

    auto reduced = capture_nodes(table, Mode::reduced, Self{10, 500});
    ASSERT_TRUE(reduced);
    for (auto const& n : *reduced) {
        EXPECT_LE(n.args.size(), 2u);
        EXPECT_FALSE(n.cwd);
    }
    EXPECT_EQ(capture_nodes(table, Mode::full, Self{77, 500}).error(),
              CaptureError::own_user_unknown);
    EXPECT_EQ(capture_nodes(norvo_platform::proc::ProcFs(root / "none"), Mode::full, Self{10, 500})
                  .error(),
              CaptureError::table_unreadable);
    EXPECT_TRUE(
        snapshot({}, norvo_platform::proc::ProcFs(root / "none"), Self{10, 500}).procs.empty());
}

TEST(CaptureNodesTest, LongArgumentIsCutToThreeHundredCharacters) {
    TempDir root;
    root.write("10/stat", stat_of("norvo", 1, 0));
    root.write("10/status", "Uid:\t5\t5\t5\t5\n");
    std::string arg;
    for (int i = 0; i < 400; ++i) {
        arg += "\xC3\xA9";  // two bytes, one character
    }
    root.write("10/cmdline", arg + '\0');
    auto nodes = capture_nodes(norvo_platform::proc::ProcFs(root.path()), Mode::full, Self{10, 5});
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->front().args.size(), 1u);
    EXPECT_EQ(nodes->front().args[0].size(), 600u);
}

TEST(RowNameTest, ControlCharactersGoAndTheNameIsCut) {
    EXPECT_EQ(local::row_name("a\tb\x1b"
                              "c\x7f"
                              "d\xC2\x85"
                              "e\xC2\xA0"),
              "abcde\xC2\xA0");
    EXPECT_EQ(local::row_name(std::string(200, 'n')), std::string(120, 'n'));
}

TEST(LocalSnapshotTest, RowsFromAFixture) {
    TempDir root;
    root.write("stat", "btime 0\n");
    root.write("10/stat", stat_of("norvo", 1, 0));
    root.write("10/status", "Uid:\t5\t5\t5\t5\n");
    root.write("20/stat", stat_of("zsh", 1, 0));
    root.write("20/status", "Uid:\t5\t5\t5\t5\n");
    root.write("21/stat", stat_of("vi\tm", 20, 0));  // started 0: no start time
    root.write("21/status", "Uid:\t5\t5\t5\t5\n");
    root.write("22/stat", stat_of("top", 20, 300));
    root.write("22/status", "Uid:\t5\t5\t5\t5\n");
    root.write("23/stat", stat_of("htop", 20, 300));
    root.write("23/status", "Uid:\t5\t5\t5\t5\n");
    auto got = local::snapshot({{.task = 1, .pid = 23}, {.task = 2, .pid = 0}},
                               norvo_platform::proc::ProcFs(root.path()), Self{10, 5});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->rows.size(), 2u);
    EXPECT_EQ(got->rows[0], (local::Row{22, "top", 3, "user"}));
    EXPECT_EQ(got->rows[1], (local::Row{21, "vim", std::nullopt, "user"}));
    EXPECT_EQ(local::snapshot({}, norvo_platform::proc::ProcFs(root.path()), Self{99, 5}).error(),
              local::ReadError::UnknownUser);
}

TEST(LocalSnapshotTest, LiveTableNeverListsTheServiceItself) {
    auto got = local::snapshot({});
    ASSERT_TRUE(got);
    for (auto const& r : got->rows) {
        EXPECT_NE(r.pid, Self::current().pid);
    }
}

TEST(ScanLockTest, BusyWhileHeldBrokenAfterAFailure) {
    ScanLock lock;
    {
        auto first = lock.try_hold();
        ASSERT_TRUE(first);
        EXPECT_EQ(lock.try_hold().error(), ScanLock::Refusal::busy);
    }
    EXPECT_TRUE(lock.try_hold());
    try {
        auto hold = lock.try_hold();
        throw std::runtime_error("scan failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(lock.try_hold().error(), ScanLock::Refusal::broken);
}

}  // namespace
}  // namespace norvo_machine::picture

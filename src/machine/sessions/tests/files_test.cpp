#include "machine/sessions/files.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "machine/sessions/dock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvo_machine::sessions;

void put(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(JsonlFiles, TakesOnlyRegularJsonlFilesAndFollowsNoLink) {
    norvo_base::testing::TempDir tmp;
    auto root = tmp / "root";
    put(root / "a.jsonl", "");
    put(root / "deep/er/b.jsonl", "");
    put(root / ".jsonl", "");
    put(root / "c.JSONL", "");
    put(root / "d.json", "");
    put(tmp / "outside/e.jsonl", "");
    fs::create_symlink(tmp / "outside/e.jsonl", root / "link.jsonl");
    fs::create_symlink(tmp / "outside", root / "linked");
    auto got = jsonl_files(root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<fs::path>{root / "a.jsonl", root / "deep/er/b.jsonl"}));
    EXPECT_TRUE(jsonl_files(tmp / "missing").empty());
}

TEST(FileRow, NamesTheSessionByTheStem) {
    struct stat meta {};

    meta.st_size = 12;
    meta.st_mtim.tv_sec = -5;
    auto row = file_row("codex", "/r/rollout-x.jsonl", "/r/rollout-x.jsonl", meta, true, false);
    EXPECT_EQ(row.session, "rollout-x");
    EXPECT_EQ(row.modified, 0u);
    EXPECT_EQ(row.size, 12u);
    EXPECT_TRUE(row.kept);
    EXPECT_EQ(file_row("c", "/r/.jsonl", "/r/.jsonl", meta, false, false).session, ".jsonl");
}

struct CwdCase {
    std::string name;
    std::string text;
    std::optional<std::string> cwd;
};

class ReadCwdTest : public ::testing::TestWithParam<CwdCase> {};

TEST_P(ReadCwdTest, FindsTheRecordedFolder) {
    norvo_base::testing::TempDir tmp;
    put(tmp / "s.jsonl", GetParam().text);
    EXPECT_EQ(read_cwd(tmp / "s.jsonl"), GetParam().cwd);
}

std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "{\"n\":1}\n";
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadCwdTest,
    ::testing::Values(CwdCase{"second_line", "not json\n{\"cwd\":\"/w\"}\n", "/w"},
                      CwdCase{"top_level_wins",
                              R"({"cwd":"/top","payload":{"cwd":"/inner"}})"
                              "\n",
                              "/top"},
                      CwdCase{"payload",
                              R"({"payload":{"cwd":"/inner"}})"
                              "\n",
                              "/inner"},
                      CwdCase{"number_skips_line", "{\"cwd\":3}\n{\"cwd\":\"/w\"}\n", "/w"},
                      CwdCase{"sixteenth", lines(15) + "{\"cwd\":\"/w\"}\n", "/w"},
                      CwdCase{"seventeenth", lines(16) + "{\"cwd\":\"/w\"}\n", std::nullopt},
                      CwdCase{"bad_utf8_ends", "\xff\xfe\n{\"cwd\":\"/w\"}\n", std::nullopt},
                      CwdCase{"array_skipped", "[1]\n{\"cwd\":\"/w\"}", "/w"},
                      CwdCase{"empty", "", std::nullopt}),
    [](auto const& info) { return info.param.name; });

TEST(ReadCwd, AFifoReturnsAtOnce) {
    norvo_base::testing::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "s.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(read_cwd(tmp / "s.jsonl"), std::nullopt);
    EXPECT_EQ(read_cwd(tmp / "missing.jsonl"), std::nullopt);
}

TEST(FreeBytes, AMissingPathReportsItsNearestAncestor) {
    norvo_base::testing::TempDir tmp;
    auto here = free_bytes(tmp.path());
    ASSERT_TRUE(here);
    auto below = free_bytes(tmp / "not/yet/there");
    ASSERT_TRUE(below);
    // The same file system: the two readings differ only by what others wrote meanwhile.
    EXPECT_GT(*below, 0u);
    EXPECT_EQ(free_bytes(std::string("/tmp/a\0b", 8)), std::nullopt);
}

using norvo_wire::DockRun;

struct DockCase {
    std::string name;
    std::string log;
    std::vector<std::pair<std::string, DockRun>> rows;  // session and run
};

class DockTest : public ::testing::TestWithParam<DockCase> {};

TEST_P(DockTest, ReadsTheRuns) {
    auto rows = dock::parse(GetParam().log, "/c/dock.log");
    std::vector<std::pair<std::string, DockRun>> got;
    for (auto const& r : rows) {
        got.emplace_back(r.session, *r.dock);
    }
    EXPECT_EQ(got, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, DockTest,
    ::testing::Values(
        DockCase{"open_exit",
                 "1000 open id=1 agent=codex mode=x cwd=/a b\n2500 exit id=1 code=0\n",
                 {{"dock-1000-1", {1000, 2500, "0"}}}},
        DockCase{"restart_marks_lost",
                 "1000 open id=5 agent=codex\n2000 open id=5 agent=codex\n",
                 {{"dock-1000-5", {1000, std::nullopt, "lost"}}, {"dock-2000-5", {2000}}}},
        DockCase{"ignored_lines",
                 "1000 exit id=3 code=1\n1000 open agent=x\n1000 open\nx open id=1\n"
                 "1000 close id=1\n+1000 open id=2\r\n",
                 {{"dock-1000-2", {1000}}}},
        DockCase{"exit_without_code",
                 "1 open id=1\n2 exit id=1\n",
                 {{"dock-1-1", {1, 2, std::nullopt}}}}),
    [](auto const& info) { return info.param.name; });

TEST(Dock, FillsTheRowFromTheOpenLine) {
    auto rows = dock::parse("1500 open id=7 agent=claude-code cwd=/w x\n", "/c/dock.log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vendor, "claude-code");
    EXPECT_EQ(rows[0].path, "/c/dock.log#1500-7");
    EXPECT_EQ(rows[0].cwd, "/w x");
    EXPECT_EQ(rows[0].modified, 1u);
    EXPECT_EQ(dock::parse("1 open id=1\n", "/l")[0].vendor, "unknown");
}

TEST(Dock, ALongLogIsReadFromItsLastFourMebibytes) {
    norvo_base::testing::TempDir tmp;
    std::string log = "1 open id=1 agent=first\n";
    while (log.size() < 5 * 1024 * 1024) {
        log += "1 note id=1 " + std::string(100, 'x') + "\n";
    }
    log += "9000 open id=2 agent=last\n";
    put(tmp / "dock.log", log);
    auto rows = dock::rows(tmp / "dock.log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vendor, "last");
    EXPECT_TRUE(dock::rows(tmp / "missing.log").empty());
}

}  // namespace

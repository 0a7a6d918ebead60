#include "machine/sessions/sessions.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace norvo_machine::sessions;

void put(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

norvo_platform::EnvLookup env_of(std::map<std::string, std::string> m) {
    return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
        auto it = m.find(std::string(k));
        return it == m.end() ? std::nullopt : std::optional(it->second);
    };
}

class SessionsTest : public ::testing::Test {
protected:
    fs::path root() const { return tmp / "home/.claude/projects"; }

    Sessions make(bool keeping, std::uint64_t free = 10'000'000'000ULL) {
        Config c{.roots = {Root::make("claude-code", "transcripts", root(), true)},
                 .dock_log = tmp / "config/dock.log",
                 .free = [free](fs::path const&) { return std::optional<std::uint64_t>(free); }};
        if (keeping) {
            c.kept_folder = tmp / "config/kept";
        }
        return Sessions(std::move(c));
    }

    norvo_base::testing::TempDir tmp;
    net::io_context io;
};

TEST_F(SessionsTest, AnUnchangedRescanStoresNothingAndWakesNobody) {
    put(root() / "p/s1.jsonl", "{\"cwd\":\"/w\"}\n");
    put(root() / "q/s2.jsonl", "{}\n");
    auto s = make(false);
    EXPECT_EQ(s.scan(), 2u);
    auto first = s.changed_since(0);
    ASSERT_EQ(first.rows.size(), 2u);
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.rows[0].path, (root() / "p/s1.jsonl").native());
    EXPECT_EQ(first.rows[0].cwd, "/w");
    EXPECT_EQ(first.rows[0].vendor, "claude-code");

    bool woke = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            auto seq = co_await s.changed(1);
            woke = seq.has_value();
        },
        net::detached);
    io.poll();
    EXPECT_EQ(s.scan(), 0u);
    io.poll();
    EXPECT_FALSE(woke);
    EXPECT_TRUE(s.changed_since(1).rows.empty());
    EXPECT_EQ(s.changed_since(1).seq, 1u);

    put(root() / "p/s1.jsonl", "{\"cwd\":\"/w\"}\nmore\n");
    EXPECT_EQ(s.scan(), 1u);
    io.poll();
    EXPECT_TRUE(woke);
    auto later = s.changed_since(1);
    ASSERT_EQ(later.rows.size(), 1u);
    EXPECT_EQ(later.seq, 2u);
    // The working folder was read once, when the file was first seen.
    EXPECT_EQ(later.rows[0].cwd, "/w");
    EXPECT_TRUE(s.changed_since(5).rows.empty());
}

TEST_F(SessionsTest, RowsStoredWhileTheFeedWasBusyAreSeenAtItsNextWait) {
    put(root() / "s.jsonl", "{}\n");
    auto s = make(false);
    EXPECT_EQ(s.scan(), 1u);  // nobody waits: the feed is busy sending
    std::optional<std::uint64_t> seq;
    net::co_spawn(
        io, [&]() -> net::awaitable<void> { seq = co_await s.changed(0); }, net::detached);
    io.poll();
    EXPECT_EQ(seq, 1u);
}

TEST_F(SessionsTest, ADeletedKeptFileIsGone) {
    put(root() / "p/s1.jsonl", "{\"cwd\":\"/w\"}\n");
    auto s = make(true);
    EXPECT_EQ(s.scan(), 1u);
    EXPECT_TRUE(s.changed_since(0).rows[0].kept);
    fs::remove(root() / "p/s1.jsonl");
    EXPECT_EQ(s.scan(), 1u);
    auto rows = s.changed_since(1).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, (root() / "p/s1.jsonl").native());
    EXPECT_EQ(rows[0].session, "s1");
    EXPECT_TRUE(rows[0].gone);
    EXPECT_TRUE(rows[0].kept);
    auto root_entry = Root::make("claude-code", "transcripts", root(), true);
    EXPECT_TRUE(fs::exists(tmp / "config/kept" / root_entry.kept_dir / "p/s1.jsonl"));
}

TEST_F(SessionsTest, WithoutRoomNoLinkIsMadeAndAVanishedFileKeepsItsRow) {
    put(root() / "s1.jsonl", "{}\n");
    auto s = make(true, 1000);
    EXPECT_EQ(s.scan(), 1u);
    EXPECT_FALSE(s.changed_since(0).rows[0].kept);
    fs::remove(root() / "s1.jsonl");
    EXPECT_EQ(s.scan(), 0u);
    EXPECT_FALSE(s.changed_since(0).rows[0].gone);
}

TEST_F(SessionsTest, AReplacedFileMovesTheOlderCopyAside) {
    put(root() / "s1.jsonl", "old\n");
    auto s = make(true);
    s.scan();
    fs::remove(root() / "s1.jsonl");
    put(root() / "s1.jsonl", "new\n");
    EXPECT_GE(s.scan(), 1u);
    auto rows = s.changed_since(0).rows;
    auto aside = std::find_if(rows.begin(), rows.end(), [](auto const& r) { return r.gone; });
    ASSERT_NE(aside, rows.end());
    EXPECT_TRUE(aside->session.starts_with("s1."));
    EXPECT_EQ(fs::path(aside->path).parent_path(), root());
}

TEST_F(SessionsTest, TheOldKeptLayoutIsMovedToTheRootsFolder) {
    put(tmp / "config/kept/claude-code/p/s1.jsonl", "{}\n");
    auto s = make(true);
    s.scan();
    auto r = Root::make("claude-code", "transcripts", root(), true);
    EXPECT_TRUE(fs::exists(tmp / "config/kept" / r.kept_dir / "p/s1.jsonl"));
    EXPECT_FALSE(fs::exists(tmp / "config/kept/claude-code/p"));
    auto rows = s.changed_since(0).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].gone);
}

TEST_F(SessionsTest, DockRunsAreRows) {
    put(tmp / "config/dock.log", "1000 open id=1 agent=codex cwd=/w\n");
    auto s = make(false);
    EXPECT_EQ(s.scan(), 1u);
    put(tmp / "config/dock.log", "1000 open id=1 agent=codex cwd=/w\n3000 exit id=1 code=0\n");
    EXPECT_EQ(s.scan(), 1u);
    auto row = s.changed_since(1).rows.at(0);
    EXPECT_EQ(row.dock->ended, 3000u);
    EXPECT_EQ(row.modified, 3u);
}

TEST(DefaultRoots, FollowTheAgentsVariablesAndMarkTheDefault) {
    auto roots = default_roots(env_of({{"HOME", "/h"}, {"CODEX_HOME", "/x"}}), std::nullopt);
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0].path, fs::path("/h/.claude/projects"));
    EXPECT_TRUE(roots[0].is_default);
    EXPECT_EQ(roots[1].path, fs::path("/h/.config/claude/projects"));
    EXPECT_FALSE(roots[1].is_default);
    EXPECT_EQ(roots[2].path, fs::path("/x/sessions"));
    EXPECT_EQ(roots[2].agent, "codex");
    EXPECT_FALSE(roots[2].is_default);
    EXPECT_TRUE(roots[3].is_default);
    EXPECT_EQ(roots[0].kept_dir.begin()->native(), "claude-code");
    EXPECT_EQ(std::next(roots[0].kept_dir.begin())->native(), "transcripts");
    EXPECT_EQ(roots[0].kept_dir.filename().native().size(), 64u);
    EXPECT_EQ(default_roots(env_of({}), "/acct").size(), 3u);
    EXPECT_TRUE(default_roots(env_of({}), std::nullopt).empty());
}

}  // namespace

#include "machine/service/agent_seams.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::service {
namespace {

namespace fs = std::filesystem;

TEST(AgentSeams, TheIndexSignalsTheFeedOnlyWhenAScanStoredRows) {
    norvo_base::testing::TempDir tmp;
    auto root = tmp / "projects";
    fs::create_directories(root / "p");
    std::ofstream(root / "p/s1.jsonl") << "{\"cwd\":\"/w\"}\n";
    IndexedSessions index(sessions::Sessions(
        {.roots = {sessions::Root::make("claude-code", "transcripts", root, true)}}));
    auto before = index.changes().version();
    EXPECT_EQ(index.scan(), 1u);
    EXPECT_EQ(index.changes().version(), before + 1);
    EXPECT_EQ(index.scan(), 0u);
    EXPECT_EQ(index.changes().version(), before + 1);
    auto [rows, generation] = index.changed_since(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(generation, 1u);
    EXPECT_TRUE(index.changed_since(generation).first.empty());
    EXPECT_EQ(index.rows(), rows);
}

TEST(AgentSeams, FillsTheSessionIndexAndTheAgentLookup) {
    Seams seams;
    fill_agent_seams(seams);
    ASSERT_TRUE(seams.make_sessions);
    ASSERT_TRUE(seams.look_for_agents);
    norvo_base::testing::TempDir tmp;
    norvo_platform::Facts facts;
    facts.home = tmp.path();
    auto made = seams.make_sessions(facts, {.dock_log = tmp / "dock.log"});
    // The roots come from the process's own HOME, so the test does not scan them.
    EXPECT_NE(dynamic_cast<IndexedSessions*>(made.get()), nullptr);
}

}  // namespace
}  // namespace norvo_machine::service

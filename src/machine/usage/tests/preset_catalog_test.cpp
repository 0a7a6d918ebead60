/*
 * Resolves the preset catalogue against a temporary home directory and a CODEX_HOME setting, then
 * checks that sources with a reader come back in the list, while the one without a reader is named
 * as unreadable instead.
 */
#include "machine/usage/preset_catalog.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "machine/usage/usage.hpp"

namespace norvo_machine::usage {
namespace {

namespace fs = std::filesystem;

TEST(PresetCatalog, GivesTheCataloguesReadableSourcesAndSkipsThoseWithoutAReader) {
    norvo_base::testing::TempDir dir;
    auto home = dir / "home";
    fs::create_directories(home / ".kimi/sessions");
    auto catalogue = preset_catalog(home);
    // CODEX_HOME points beside the home directory, not into it, so the root checked at the end can
    // only match if the setting was used.
    auto list =
        on_this_machine(catalogue->sources(), {{"CODEX_HOME", (dir / "codex").native()}}, {}, home);
    EXPECT_EQ(list.unreadable, std::vector<std::string>{"kimi/sessions"});
    std::vector<std::string> ids;
    for (auto const& s : list.sources) {
        ids.push_back(s.id.text());
    }
    for (auto id : {"claude-code/transcripts", "codex/sessions", "codex/archived",
                    "qwen-code/chats", "cline/sessions", "opencode/db", "goose/db"}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
    auto codex = std::find_if(list.sources.begin(), list.sources.end(),
                              [](auto const& s) { return s.id.text() == "codex/sessions"; });
    // Stops the test here, since the iterator is dereferenced next.
    ASSERT_NE(codex, list.sources.end());
    EXPECT_EQ(codex->reader, ReaderKind::codex);
    ASSERT_FALSE(codex->roots.empty());
    EXPECT_EQ(codex->roots.front().parent_path(), dir / "codex");
}

}  // namespace
}  // namespace norvo_machine::usage

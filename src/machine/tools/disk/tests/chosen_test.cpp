/*
 * Pins what `chosen` makes of a list of target names: a missing list, an empty one, repeats and
 * unknown names, and the Linux paths of two cache items. `names` reduces the targets to their full
 * names, so that one comparison covers both content and order.
 */
#include "machine/tools/disk/chosen.hpp"

#include <gtest/gtest.h>

namespace norvo_machine::tools::disk {
namespace {

std::vector<std::string> names(std::vector<Chosen> const& targets) {
    std::vector<std::string> out;
    for (auto const& t : targets) {
        out.push_back(t.name());
    }
    return out;
}

TEST(ChosenTest, NoTargetsMeansEveryKnownTargetInTableOrder) {
    auto all = chosen(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(names(*all),
              (std::vector<std::string>{"agent:claude-code", "agent:codex", "agent:gemini-cli",
                                        "agent:opencode", "agent:cursor", "cache:cargo", "cache:go",
                                        "cache:npm", "cache:playwright", "cache:pnpm", "cache:uv",
                                        "cache:xcode", "cache:yarn", "worktrees:claude-code"}));
    // The indexes follow the order checked above: five agents take 0 to 4, so `cache:playwright`
    // is 8 and the worktrees target, the last of fourteen, is 13.
    EXPECT_EQ((*all)[8].label, "Playwright browsers");
    EXPECT_TRUE((*all)[8].programs.empty());
    EXPECT_TRUE((*all)[13].is_worktrees());
    EXPECT_TRUE((*all)[13].items.empty());
    EXPECT_EQ((*all)[13].worktrees->count, 3u);
}

TEST(ChosenTest, GivenNamesKeepTheirOrderAndRepeatsAndAnEmptyListChoosesNone) {
    auto two = chosen(std::vector<std::string>{"cache:npm", "agent:codex", "cache:npm"});
    ASSERT_TRUE(two);
    EXPECT_EQ(names(*two), (std::vector<std::string>{"cache:npm", "agent:codex", "cache:npm"}));
    // An empty list differs from a missing one: nullopt picks everything, `{}` picks nothing.
    EXPECT_EQ(names(*chosen(std::vector<std::string>{})), std::vector<std::string>{});
}

TEST(ChosenTest, AnUnknownNameIsRefusedWhateverCameBefore) {
    // Names match exactly: other case, a blank at either end, a missing id and an id its family
    // does not have are all refused. A good name comes first each time, so one bad name refuses
    // the whole list.
    for (std::string bad : {"Agent:codex", "agent:copilot", " cache:npm", "cache:npm ",
                            "worktrees:codex", "agent", ""}) {
        SCOPED_TRACE(bad);
        auto r = chosen(std::vector<std::string>{"cache:npm", bad});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), norvo_tools::ToolError::bad_args(
                                 "unknown target `" + bad +
                                 "`: use agent:<id>, cache:<id> or worktrees:<id>"));
    }
}

TEST(ChosenTest, CacheItemsHaveTheirLinuxPaths) {
    auto pnpm = chosen(std::vector<std::string>{"cache:pnpm", "cache:xcode"});
    ASSERT_TRUE(pnpm);
    auto const& item = (*pnpm)[0].items[0];
    auto paths = item.resolve(norvo_agent_catalog::System::linux_os, "/h",
                              norvo_agent_catalog::no_variables());
    EXPECT_EQ(paths,
              (std::vector<std::filesystem::path>{"/h/.local/share/pnpm/store", "/h/.cache/pnpm"}));
    // A cache without a Linux path is still a known target; its item resolves to no paths.
    EXPECT_TRUE((*pnpm)[1]
                    .items[0]
                    .resolve(norvo_agent_catalog::System::linux_os, "/h",
                             norvo_agent_catalog::no_variables())
                    .empty());
}

}  // namespace
}  // namespace norvo_machine::tools::disk

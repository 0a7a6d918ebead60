#include "agent-catalog/preset.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace norvo_agent_catalog;

Lookup vars(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

fs::path const home = "/home/u";

TEST(Catalogue, HoldsSeventeenPresetsWithUniqueIdsInOrder) {
    std::set<std::string_view> ids;
    for (auto const& p : PRESETS) {
        EXPECT_TRUE(ids.insert(p.id).second) << p.id;
        EXPECT_EQ(p.runtime_id, std::string(p.id) + ".local-pty");
        EXPECT_TRUE(p.dock_args.empty());
        EXPECT_FALSE(p.programs.empty());
    }
    EXPECT_EQ(PRESETS.front().id, "claude-code");
    EXPECT_EQ(PRESETS[1].id, "codex");
    EXPECT_EQ(PRESETS.back().id, "kimi");
    std::size_t usage = 0, clean = 0, bridges = 0;
    for (auto const& p : PRESETS) {
        usage += p.usage.size();
        clean += p.clean.size();
        bridges += p.bridge.has_value();
    }
    EXPECT_EQ(usage, 9u);
    EXPECT_EQ(clean, 25u);
    EXPECT_EQ(bridges, 2u);
}

TEST(Catalogue, FindsByExactIdOnly) {
    ASSERT_NE(Preset::find("claude-code"), nullptr);
    EXPECT_EQ(Preset::find("claude-code"), &PRESETS[0]);
    EXPECT_EQ(Preset::find("Claude-Code"), nullptr);
    EXPECT_EQ(Preset::find("claude"), nullptr);
    EXPECT_EQ(Preset::find(""), nullptr);
}

TEST(Catalogue, BridgeTiersDifferBetweenTheTwoAgents) {
    auto const& claude = *Preset::find("claude-code")->bridge;
    auto const& codex = *Preset::find("codex")->bridge;
    using norvo_tools::agent::Tier;
    ASSERT_TRUE(claude.tier_args(Tier::text_only));
    EXPECT_EQ(claude.tier_args(Tier::text_only)->size(), 2u);
    EXPECT_EQ((*claude.tier_args(Tier::text_only))[1], "");
    ASSERT_TRUE(codex.tier_args(Tier::text_only));
    EXPECT_TRUE(codex.tier_args(Tier::text_only)->empty());
    EXPECT_FALSE(codex.tier_args(Tier::read_only));
    EXPECT_TRUE(claude.login_keychain);
    EXPECT_FALSE(codex.login_keychain);
    EXPECT_EQ(codex.tail.size(), 1u);
    EXPECT_EQ(claude.dialect, 0);
    EXPECT_EQ(codex.dialect, 1);
}

struct ExpandCase {
    std::string name;
    std::string text;
    std::map<std::string, std::string> vars;
    System system;
    std::optional<fs::path> want;
};

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, GivesThePathOrNothing) {
    auto const& c = GetParam();
    EXPECT_EQ(expand(c.text, home, vars(c.vars), c.system), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, ExpandTest,
    ::testing::Values(
        ExpandCase{"tilde_alone", "~", {}, System::linux_os, home},
        ExpandCase{"tilde_slash", "~/", {}, System::linux_os, home},
        ExpandCase{"tilde_codex", "~/.codex", {}, System::linux_os, home / ".codex"},
        ExpandCase{
            "appdata_default_on_macos", "%APPDATA%", {}, System::mac_os, home / "AppData/Roaming"},
        ExpandCase{"empty_variable_counts_as_unset",
                   "$XDG_CONFIG_HOME/claude/projects",
                   {{"XDG_CONFIG_HOME", ""}},
                   System::linux_os,
                   home / ".config/claude/projects"},
        ExpandCase{"variable_set",
                   "$XDG_DATA_HOME/goose",
                   {{"XDG_DATA_HOME", "/data"}},
                   System::linux_os,
                   fs::path("/data/goose")},
        ExpandCase{"app_support_macos",
                   "@app_support/x",
                   {},
                   System::mac_os,
                   home / "Library/Application Support/x"},
        ExpandCase{"app_support_linux_follows_xdg",
                   "@app_support/x",
                   {{"XDG_CONFIG_HOME", "/cfg"}},
                   System::linux_os,
                   fs::path("/cfg/x")},
        ExpandCase{
            "app_support_windows", "@app_support", {}, System::windows, home / "AppData/Roaming"},
        ExpandCase{"tilde_user_is_unknown", "~bob/x", {}, System::linux_os, std::nullopt},
        ExpandCase{"other_variable_is_unknown", "$HOME/x", {}, System::linux_os, std::nullopt},
        ExpandCase{"empty_head_is_relative", "/a/b", {}, System::linux_os, fs::path("a/b")},
        ExpandCase{"literal_head", "rel/b", {}, System::linux_os, fs::path("rel/b")}),
    [](auto const& info) { return info.param.name; });

TEST(OneStar, MatchesPrefixAndSuffixWithoutOverlap) {
    EXPECT_TRUE(one_star("rollout-*.jsonl", "rollout-.jsonl"));
    EXPECT_TRUE(one_star("rollout-*.jsonl", "rollout-2024.jsonl"));
    EXPECT_FALSE(one_star("rollout-*.jsonl", "rollout.jsonl"));
    EXPECT_TRUE(one_star("*", ""));
    EXPECT_TRUE(one_star("a*b*", "axb*"));
    EXPECT_FALSE(one_star("a*b*", "axbx"));
    EXPECT_FALSE(one_star("ab*ba", "aba"));
    EXPECT_TRUE(one_star("settings.json", "settings.json"));
    EXPECT_FALSE(one_star("settings.json", "settings.jsonx"));
}

TEST(UsageSourceResolve, PutsTheOverrideFirstAndThenTheRoots) {
    auto const& s = Preset::find("claude-code")->usage[0];
    auto got = s.resolve(home, vars({{"CLAUDE_CONFIG_DIR", "/d"}}));
    std::vector<fs::path> want{"/d/projects", home / ".claude/projects",
                               home / ".config/claude/projects"};
    EXPECT_EQ(got, want);
}

TEST(UsageSourceResolve, KeepsAPathEqualToARootOnceAtTheOverridesPlace) {
    auto const& s = Preset::find("claude-code")->usage[0];
    auto got = s.resolve(home, vars({{"CLAUDE_CONFIG_DIR", (home / ".config/claude").string()}}));
    std::vector<fs::path> want{home / ".config/claude/projects", home / ".claude/projects"};
    EXPECT_EQ(got, want);
}

TEST(UsageSourceResolve, IgnoresAFileOverride) {
    auto const& s = Preset::find("opencode")->usage[0];
    auto got = s.resolve(home, vars({{"OPENCODE_DB", "/x/opencode.db"}}));
    EXPECT_EQ(got, std::vector<fs::path>{home / ".local/share/opencode"});
}

TEST(UsageSourceResolve, UsesOnlyTheFirstSetOverride) {
    auto const& s = Preset::find("cline")->usage[0];
    auto both = s.resolve(home, vars({{"CLINE_DATA_DIR", "/data"}, {"CLINE_DIR", "/dir"}}));
    EXPECT_EQ(both, (std::vector<fs::path>{"/data/sessions", home / ".cline/data/sessions"}));
    auto session = s.resolve(home, vars({{"CLINE_SESSION_DATA_DIR", "/s"}, {"CLINE_DIR", "/d"}}));
    EXPECT_EQ(session, (std::vector<fs::path>{"/s", home / ".cline/data/sessions"}));
}

TEST(UsageSourceHomeDefault, IgnoresVariablesAndHonoursTheSystem) {
    auto const& goose = Preset::find("goose")->usage[0];
    EXPECT_EQ(goose.home_default(System::linux_os, home), home / ".local/share/goose/sessions");
    EXPECT_EQ(goose.home_default(System::windows, home), std::nullopt);
}

TEST(UsageSourceIncludes, JudgesNamesByTheGlobs) {
    auto const& claude = Preset::find("claude-code")->usage[0];
    auto const& codex = Preset::find("codex")->usage[0];
    EXPECT_EQ(claude.includes("x.jsonl"), true);
    EXPECT_EQ(claude.includes("x.json"), false);
    EXPECT_EQ(codex.includes("x.jsonl"), false);
    EXPECT_EQ(codex.includes("rollout-1.jsonl"), true);
    EXPECT_EQ(codex.includes(""), false);

    Text bad_globs[] = {"**/*.jsonl", "*.json"};
    UsageSource bad{.id = "x", .globs = bad_globs};
    EXPECT_EQ(bad.includes("a.jsonl"), std::nullopt);
    Text two_stars[] = {"**/a*b*"};
    EXPECT_EQ(UsageSource{.globs = two_stars}.includes("ab"), std::nullopt);
    EXPECT_EQ(UsageSource{}.includes("a"), false);
}

TEST(CleanItemResolve, SkipsSystemsWithoutRoots) {
    auto const& items = Preset::find("claude-code")->clean;
    auto const& node_cache = items[7];
    EXPECT_TRUE(node_cache.resolve(System::linux_os, home, no_variables()).empty());
    EXPECT_EQ(node_cache.resolve(System::mac_os, home, no_variables()),
              std::vector<fs::path>{home / "Library/Caches/claude-cli-nodejs"});
    EXPECT_EQ(items[12].disk_class, norvo_tools::disk::DiskClass::secret);
    EXPECT_EQ(items[12].resolve(System::linux_os, home, no_variables()),
              std::vector<fs::path>{home / ".claude/.credentials.json"});
}

}  // namespace

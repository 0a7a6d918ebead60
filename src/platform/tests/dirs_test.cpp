/*
 * Checks how folders are named from a system, a home folder, an optional config folder and
 * environment variables. The variables are handed in through env_of as a map, not taken from the
 * process's own environment. A table covers platform_bases, and single tests cover Dirs::name,
 * including which folders stay absent.
 */
#include "platform/dirs.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace norvo_platform {
namespace {

namespace fs = std::filesystem;

// The lambda owns the map, so it can outlive the caller's temporary. A variable set to an empty
// string comes back as an empty string, an unset one as nullopt, and the cases below use both.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

struct BasesCase {
    std::string name;
    Os os;
    std::map<std::string, std::string> env;
    Bases expected;

    // googletest finds this function by argument-dependent lookup and prints the case's name
    // instead of the object's bytes.
    friend void PrintTo(BasesCase const& c, std::ostream* os) { *os << c.name; }
};

class BasesTest : public ::testing::TestWithParam<BasesCase> {};

TEST_P(BasesTest, NamesThePlatformsBases) {
    auto const& c = GetParam();
    EXPECT_EQ(platform_bases(c.os, "/home/ann", env_of(c.env)), c.expected);
}

// The empty and the relative values expect the same folders as no variables at all: only an
// absolute path replaces a default. The function at the end makes each case's name part of the
// test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BasesTest,
    ::testing::Values(
        BasesCase{"LinuxDefaults", Os::linux_, {}, {"/home/ann/.config", "/home/ann/.local/share"}},
        BasesCase{"LinuxXdgVariables",
                  Os::linux_,
                  {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
                  {"/x/cfg", "/x/data"}},
        BasesCase{"LinuxEmptyXdgVariables",
                  Os::linux_,
                  {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
                  {"/home/ann/.config", "/home/ann/.local/share"}},
        BasesCase{"LinuxRelativeXdgVariablesAreIgnored",
                  Os::linux_,
                  {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}},
                  {"/home/ann/.config", "/home/ann/.local/share"}},
        BasesCase{
            "MacosIgnoresXdg",
            Os::macos,
            {{"XDG_CONFIG_HOME", "/x/cfg"}},
            {"/home/ann/Library/Application Support", "/home/ann/Library/Application Support"}}),
    [](auto const& info) { return info.param.name; });

TEST(DirsTest, LinuxFoldersUnderTheHome) {
    auto dirs = Dirs::name(Os::linux_, fs::path("/home/ann"), std::nullopt, env_of({}));

    ASSERT_TRUE(dirs);
    // With no config folder given, `config` and `canonical` are the same path. `agents`, `owner`
    // and `log` lie outside the two `norvo` folders.
    EXPECT_EQ(*dirs, (Dirs{.config = "/home/ann/.config/norvo",
                           .canonical = "/home/ann/.config/norvo",
                           .data = "/home/ann/.local/share/norvo",
                           .agents = "/home/ann/.config/norvo-agents",
                           .owner = "/home/ann/.config/norvo-owner",
                           .log = "/home/ann/.local/state/norvo.log"}));
}

TEST(DirsTest, MacosConfigAndDataAreOneFolder) {
    auto dirs = Dirs::name(Os::macos, fs::path("/Users/ann"), std::nullopt, env_of({}));

    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->canonical, fs::path("/Users/ann/Library/Application Support/norvo"));
    EXPECT_EQ(dirs->data, dirs->canonical);
    // Only config and data move to Library; these two keep the places under the home that they
    // have on Linux.
    EXPECT_EQ(dirs->agents, fs::path("/Users/ann/.config/norvo-agents"));
    EXPECT_EQ(dirs->log, fs::path("/Users/ann/.local/state/norvo.log"));
}

TEST(DirsTest, XdgConfigHomeMovesOnlyTheConfigAndDataFolders) {
    auto dirs = Dirs::name(Os::linux_, fs::path("/home/ann"), std::nullopt,
                           env_of({{"XDG_CONFIG_HOME", "/x/cfg"}}));

    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config, "/x/cfg/norvo");
    // Both paths still start from the home folder, so runs with different XDG_CONFIG_HOME values
    // agree on them.
    EXPECT_EQ(dirs->agents, fs::path("/home/ann/.config/norvo-agents"));
    EXPECT_EQ(dirs->owner, fs::path("/home/ann/.config/norvo-owner"));
}

TEST(DirsTest, ConfigDirIsInEffectAndTheCanonicalFolderStillNamed) {
    auto dirs = Dirs::name(Os::linux_, fs::path("/home/ann"), fs::path("../my cfg"), env_of({}));

    ASSERT_TRUE(dirs);
    // native() compares the exact text: the relative path must be neither made absolute nor
    // normalised.
    EXPECT_EQ(dirs->config.native(), "../my cfg");
    EXPECT_EQ(dirs->canonical, fs::path("/home/ann/.config/norvo"));
}

TEST(DirsTest, WithoutHomeNoXdgVariableNamesAFolder) {
    auto dirs = Dirs::name(Os::linux_, std::nullopt, fs::path("/cfg"),
                           env_of({{"XDG_CONFIG_HOME", "/x/cfg"}}));

    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config, "/cfg");
    // The absolute XDG_CONFIG_HOME does not stand in for the missing home.
    EXPECT_FALSE(dirs->canonical);
    EXPECT_FALSE(dirs->data);
}

TEST(DirsTest, NeitherHomeNorConfigDirNamesNothing) {
    EXPECT_FALSE(Dirs::name(Os::linux_, std::nullopt, std::nullopt, env_of({})));
}

}  // namespace
}  // namespace norvo_platform

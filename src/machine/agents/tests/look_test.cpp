/*
 * Runs the look against a small home folder built inside a temporary folder, so real files and
 * links go through the same system calls as in use. Most tests place a script, link it into `bin`
 * and check which map of the result the preset lands in. Others call `files_in`, `broken_in` or
 * `install_folders` directly, where one rule can be seen without the catalogue's judgement.
 */
#include "machine/agents/look.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "machine/agents/tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvo_machine::agents;
using norvo_machine::agents::testing::write_file;

class LookTest : public ::testing::Test {
protected:
    fs::path home() const { return tmp / "home"; }

    fs::path bin() const { return home() / "bin"; }

    // An executable at `real`, linked as `bin/<name>`.
    void install(fs::path const& real, std::string const& name) {
        write_file(real, "#!/bin/sh\n");
        fs::create_directories(bin());
        fs::create_symlink(real, bin() / name);
    }

    norvo_base::testing::TempDir tmp;
};

TEST_F(LookTest, JudgesEachPresetByMarkersPermissionAndVersion) {
    install(home() / ".local/share/claude/versions/2.0/claude", "claude");
    // This link resolves to tools/codex, and the preset is expected back as `Foreign` although the
    // file is executable.
    install(home() / "tools/codex", "codex");
    install(home() / "lib/node_modules/@kilocode/cli/bin/kilo", "kilo");
    // The climb from bin/kilo finds nothing in its own folder and reads this file one level up,
    // which gives the "0.9" expected below.
    write_file(home() / "lib/node_modules/@kilocode/cli/package.json", R"({"version":"0.9"})");

    auto found = look(bin().native(), home());
    EXPECT_EQ(found.path, bin().native());
    ASSERT_TRUE(found.installed.contains("claude-code"));
    auto const& claude = found.installed.at("claude-code");
    // `path` stays the link that was found, while `real` is the file behind it.
    EXPECT_EQ(claude.path, (bin() / "claude").native());
    EXPECT_EQ(claude.real, fs::canonical(home() / ".local/share/claude/versions/2.0/claude"));
    EXPECT_TRUE(claude.on_path);
    EXPECT_EQ(claude.program, "claude");

    ASSERT_TRUE(found.problems.contains("codex"));
    EXPECT_EQ(found.problems.at("codex"), (Problem{Problem::Foreign{(bin() / "codex").native()}}));
    ASSERT_TRUE(found.problems.contains("kilo"));
    EXPECT_EQ(found.problems.at("kilo"), (Problem{Problem::Old{(bin() / "kilo").native(), "0.9"}}));
}

TEST_F(LookTest, ANonExecutableProgramIsBroken) {
    // Without an execute bit `files_in` rejects the file, but `broken_in` still sees the entry and
    // lists it.
    write_file(bin() / "claude", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    auto found = look(bin().native(), home());
    EXPECT_FALSE(found.installed.contains("claude-code"));
    EXPECT_EQ(found.problems.at("claude-code"),
              (Problem{Problem::Broken{(bin() / "claude").native()}}));
}

TEST_F(LookTest, TwoSearchFoldersLinkingToOneFileGiveOneCandidate) {
    install(home() / ".local/share/claude/claude", "claude");
    fs::create_directories(home() / "bin2");
    fs::create_symlink(home() / ".local/share/claude/claude", home() / "bin2/claude");
    auto found = look(bin().native() + ":" + (home() / "bin2").native(), home());
    // Both links share one `real`, so the second is dropped before the preset is judged and cannot
    // turn up in `others`.
    ASSERT_TRUE(found.installed.contains("claude-code"));
    EXPECT_TRUE(found.installed.at("claude-code").others.empty());
}

TEST_F(LookTest, AProgramInAnInstallFolderOnlyIsOffPath) {
    write_file(home() / ".local/bin/aider", "#!/bin/sh\n");
    // Without a search path the program can only come from the install folders, whose candidates
    // are marked as off the path.
    auto found = look(std::nullopt, home());
    ASSERT_TRUE(found.installed.contains("aider"));
    EXPECT_FALSE(found.installed.at("aider").on_path);
    EXPECT_EQ(found.path, std::nullopt);
}

TEST_F(LookTest, EmptyAndRelativeSearchEntriesFindNothing) {
    // The file lies in the current folder, so an entry wrongly taken as relative to it would find
    // something and fail the test. The ":" below splits into two empty entries.
    write_file(fs::current_path() / "claude-probe-test", "#!/bin/sh\n");
    EXPECT_TRUE(files_in(":", "claude-probe-test", true, home()).empty());
    EXPECT_TRUE(files_in(".", "claude-probe-test", true, home()).empty());
    EXPECT_TRUE(broken_in({fs::path(".")}, "claude-probe-test", true, {}).empty());
    fs::remove(fs::current_path() / "claude-probe-test");
}

TEST_F(LookTest, ATildeEntryStandsForHome) {
    write_file(home() / "b/goose", "#!/bin/sh\n");
    auto got = files_in("~/b", "goose", true, home());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, (home() / "b/goose").native());
}

TEST_F(LookTest, AFifoNamedPackageJsonDoesNotStallTheVersion) {
    install(home() / "pkg/@kilocode/cli/kilo", "kilo");
    // A plain read-only open of a FIFO waits for a writer, and none ever comes here. The
    // non-blocking open returns at once, the file type is then refused, and the climb goes on
    // through folders that hold no package.json.
    ASSERT_EQ(::mkfifo((home() / "pkg/@kilocode/cli/package.json").c_str(), 0600), 0);
    auto got = files_in(bin().native(), "kilo", true, home());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].version, std::nullopt);
}

TEST_F(LookTest, VersionFoldersComeHighestFirst) {
    for (auto v : {"v18.0.0", "v20.1.0"}) {
        fs::create_directories(home() / ".nvm/versions/node" / v / "bin");
    }
    // The empty search list filters nothing, so both version folders must be present.
    auto folders = install_folders(home(), {});
    auto first =
        std::find(folders.begin(), folders.end(), home() / ".nvm/versions/node/v20.1.0/bin");
    auto second =
        std::find(folders.begin(), folders.end(), home() / ".nvm/versions/node/v18.0.0/bin");
    ASSERT_NE(first, folders.end());
    // Iterators into one vector compare by position, so this checks the order of the folders.
    EXPECT_LT(first, second);
    // Naming the folder as part of the search path must remove it from the list.
    auto without = install_folders(home(), {home() / ".nvm/versions/node/v20.1.0/bin"});
    EXPECT_EQ(std::count(without.begin(), without.end(), home() / ".nvm/versions/node/v20.1.0/bin"),
              0);
}

}  // namespace

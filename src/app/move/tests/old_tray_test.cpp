/*
 * Checks the cleanup in a temporary home, config and data folder, with a launchctl script that
 * only logs its arguments. every_trace lays out all the leftovers at once, while the narrower
 * tests place just the ones they need. Results are read from the returned or printed texts, from
 * the pairing list and from the launchctl log. Pairings are made through the real pairing code, so
 * the tests also depend on how it stores and lists them.
 */
#include "app/move/old_tray.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/pairing/pairing.hpp"
#include "platform/sys.hpp"

namespace norvo_app::move::old_tray {
namespace {

namespace fs = std::filesystem;
namespace pairing = norvo_machine::pairing;
using norvo_base::testing::TempDir;

// The base64 text of 32 equal bytes: a different fill gives a different key, and the same fill
// gives the same key again for the comparison.
std::string key(unsigned char fill) {
    return norvo_base::b64(std::vector<unsigned char>(32, fill));
}

struct OldTrayTest : ::testing::Test {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path config = dir / "config";
    // Built from home and config, so it must be declared after them. The lock path comes out as
    // data/menubar.lock, next to the given gui.lock.
    Places places = Places::of(home, dir / "data/gui.lock", config);
    ToolPaths tools{dir / "tools/PlistBuddy", dir / "tools/ditto", dir / "tools/open",
                    dir / "tools/launchctl"};
    fs::path launchctl_log = dir / "launchctl.log";

    OldTrayTest() {
        fs::create_directories(config);
        // Appends a line per call, so the log shows how often launchctl ran as well as with what.
        dir.script("tools/launchctl", "echo \"$@\" >> \"" + launchctl_log.string() + "\"\n");
    }

    void every_trace() {
        dir.write("home/Library/LaunchAgents/example.norvo.menubar.plist", "<plist/>");
        dir.write("home/.local/bin/norvo-menubar", "old program");
        dir.write("data/menubar.lock", "");
        dir.write("config/menubar-client.key", "secret");
        // ASSERT_TRUE needs a function that returns void, and a failure here leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(pairing::add(config, key(1), "menubar").value_or(false));
    }

    std::string clean() {
        std::ostringstream err;
        clean_up(places, 501, tools, err);
        return err.str();
    }

    std::string launchctl_calls() {
        // No log file means launchctl was never called, which reads as an empty string.
        return norvo_platform::sys::read_file(launchctl_log).value_or("");
    }
};

TEST_F(OldTrayTest, EveryTraceGivesFiveLinesInOrderThenNone) {
    every_trace();
    // A pairing with another note, which must survive the cleanup.
    ASSERT_TRUE(pairing::add(config, key(2), "mine").value_or(false));
    EXPECT_EQ(clean(),
              "norvo-app: removed the old menu-bar program's login item "
              "example.norvo.menubar\n"
              "norvo-app: removed the old menu-bar program's " +
                  (home / ".local/bin/norvo-menubar").string() +
                  "\n"
                  "norvo-app: removed the old menu-bar program's menubar.lock\n"
                  "norvo-app: removed the old menu-bar program's its pairing in "
                  "clients.allow\n"
                  "norvo-app: removed the old menu-bar program's its key "
                  "menubar-client.key\n");
    EXPECT_EQ(launchctl_calls(), "bootout gui/501/example.norvo.menubar\n");
    EXPECT_EQ(pairing::list(config), (std::vector<pairing::Entry>{{key(2), "mine"}}));
    // The second run finds nothing, so it prints nothing. The log still holds a single line,
    // because launchctl is skipped once the property list is gone.
    EXPECT_EQ(clean(), "");
    EXPECT_EQ(launchctl_calls(), "bootout gui/501/example.norvo.menubar\n");
}

TEST_F(OldTrayTest, EveryMenubarPairingGoesAndLookalikesStay) {
    ASSERT_TRUE(pairing::add(config, key(1), "menubar").value_or(false));
    // Differs from the note only in case, and the next one only by a trailing digit. Both stay,
    // while keys 1 and 4 go and are reported once each.
    ASSERT_TRUE(pairing::add(config, key(2), "Menubar").value_or(false));
    ASSERT_TRUE(pairing::add(config, key(3), "menubar2").value_or(false));
    ASSERT_TRUE(pairing::add(config, key(4), "menubar").value_or(false));
    EXPECT_EQ(
        remove(places, 501, tools),
        (std::vector<std::string>{"its pairing in clients.allow", "its pairing in clients.allow"}));
    EXPECT_EQ(pairing::list(config),
              (std::vector<pairing::Entry>{{key(2), "Menubar"}, {key(3), "menubar2"}}));
}

TEST_F(OldTrayTest, WithoutThePropertyListLaunchctlNeverRuns) {
    dir.write("home/.local/bin/norvo-menubar", "old program");
    EXPECT_EQ(remove(places, 501, tools),
              std::vector<std::string>{(home / ".local/bin/norvo-menubar").string()});
    EXPECT_EQ(launchctl_calls(), "");
}

TEST_F(OldTrayTest, AMissingOrFailingLaunchctlStillDeletesThePropertyList) {
    for (bool present : {true, false}) {
        // Written anew on each pass, since the pass before deleted it. The first pass has a
        // launchctl that ends with 5, the second has none to run.
        dir.write("home/Library/LaunchAgents/example.norvo.menubar.plist", "<plist/>");
        if (present) {
            dir.script("tools/launchctl", "exit 5\n");
        } else {
            fs::remove(tools.launchctl);
        }
        EXPECT_EQ(remove(places, 501, tools),
                  std::vector<std::string>{"login item example.norvo.menubar"});
    }
}

TEST_F(OldTrayTest, FoldersAndLinksAreNeverFollowed) {
    // A folder stands where the program file would be. unlink refuses it, so it stays and is
    // missing from the returned list.
    fs::create_directories(home / ".local/bin/norvo-menubar");
    dir.write("elsewhere/key", "not ours");
    // The key file is a link here: the link itself is deleted and reported, and the file it points
    // to stays.
    fs::create_symlink(dir / "elsewhere/key", config / "menubar-client.key");
    EXPECT_EQ(remove(places, 501, tools), std::vector<std::string>{"its key menubar-client.key"});
    EXPECT_TRUE(fs::is_directory(home / ".local/bin/norvo-menubar"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/key"));
    EXPECT_FALSE(fs::is_symlink(config / "menubar-client.key"));
}

TEST_F(OldTrayTest, AGuiLockWithoutAFolderHasNoLockFile) {
    // A relative name alone has no folder to look in, so no lock path is made up.
    EXPECT_FALSE(Places::of(home, "gui.lock", config).lock.has_value());
    EXPECT_EQ(places.lock, dir / "data/menubar.lock");
}

}  // namespace
}  // namespace norvo_app::move::old_tray

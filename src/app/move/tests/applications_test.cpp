/*
 * Runs into_applications against a temporary home with shell scripts in place of the system tools.
 * The fixture sets up a 0.1.25 bundle in Downloads and tools that work; a test then changes the
 * installed version or one tool, calls run, and checks the returned value, the files in
 * Applications and the text on err. The words "new program" and "old program" in the executable
 * show which bundle ended up where.
 */
#include "app/move/applications.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app::move {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

std::string read(fs::path const& p) {
    return norvo_platform::sys::read_file(p).value_or("<unreadable>");
}

// Fake tools: PlistBuddy prints the Info.plist file itself (which holds just a version), ditto
// copies with cp, open logs its arguments; each exits as the test says.
struct MoveTest : ::testing::Test {
    // Must stay the first member: the paths below are initialised from it, in order of
    // declaration.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path bundle = dir / "Downloads/norvo.app";
    fs::path dest = home / "Applications/norvo.app";
    fs::path backup = home / "Applications/norvo.app.prev";
    ToolPaths tools{dir / "tools/PlistBuddy", dir / "tools/ditto", dir / "tools/open",
                    dir / "tools/launchctl"};
    std::ostringstream err;

    MoveTest() {
        dir.write("Downloads/norvo.app/Contents/Info.plist", "0.1.25\n");
        dir.write("Downloads/norvo.app/Contents/MacOS/norvo-app", "new program");
        // The arguments are -c, the Print command and the file, so $3 is the path of Info.plist.
        dir.script("tools/PlistBuddy", "cat \"$3\"\n");
        ditto_does("cp -R \"$1\" \"$2\"");
        open_exits(0);
    }

    void ditto_does(std::string_view body) { dir.script("tools/ditto", std::string(body) + "\n"); }

    // The call is logged before the exit, so open.log shows that open ran even when it reports
    // failure. Without the file, open was never called.
    void open_exits(int status) {
        dir.script("tools/open", "printf '%s\\n' \"$*\" >> \"" + (dir / "open.log").string() +
                                     "\"\nexit " + std::to_string(status) + "\n");
    }

    void installed(std::string_view version) {
        dir.write("home/Applications/norvo.app/Contents/Info.plist", version);
        dir.write("home/Applications/norvo.app/Contents/MacOS/norvo-app", "old program");
    }

    // The own version is the same as the one in the Downloads bundle, so the copy it installs
    // counts as up to date afterwards.
    Moved run() { return into_applications(bundle, home, "0.1.25", tools, 4242, err); }

    // Hidden names are listed too, so a staging folder left behind would show up here. The names
    // are sorted because directory iteration has no fixed order.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        if (fs::exists(home / "Applications")) {
            for (auto const& e : fs::directory_iterator(home / "Applications")) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(MoveTest, AFirstStartCopiesTheBundleAndOpensIt) {
    EXPECT_EQ(run(), Moved::opened);
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "new program");
    EXPECT_EQ(read(dir / "open.log"), "-n " + dest.string() + "\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"norvo.app"});
    EXPECT_EQ(err.str(), "");
}

TEST_F(MoveTest, TheOpenedCopyDoesNotMoveAgain) {
    ASSERT_EQ(run(), Moved::opened);
    // Here the installed copy is itself the bundle that starts: 0.1.25 against 0.1.25 is not
    // older, so nothing is copied.
    EXPECT_EQ(into_applications(dest, home, "0.1.25", tools, 4243, err), Moved::not_moved);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"norvo.app"});
}

TEST_F(MoveTest, AnOlderInstalledCopyIsReplacedAndKeptAsPrev) {
    // 0.1.9 is older than 0.1.25 only when the parts are compared as numbers; compared as text it
    // would come out newer and nothing would be replaced.
    installed("0.1.9");
    EXPECT_EQ(run(), Moved::opened);
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "new program");
    EXPECT_EQ(read(backup / "Contents/MacOS/norvo-app"), "old program");
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"norvo.app", "norvo.app.prev"}));
}

TEST_F(MoveTest, AnEarlierBackupGivesWayToTheNextOne) {
    installed("0.1.24");
    dir.write("home/Applications/norvo.app.prev/stale", "older still");
    EXPECT_EQ(run(), Moved::opened);
    // The old backup is replaced as a whole, not merged with the new one, so its extra file must
    // be gone.
    EXPECT_FALSE(fs::exists(backup / "stale"));
    EXPECT_EQ(read(backup / "Contents/MacOS/norvo-app"), "old program");
}

TEST_F(MoveTest, AnEqualNewerOrUnreadableVersionIsLeftAlone) {
    // The first three are equal or newer. The others, a short version, one with a suffix and an
    // empty one, must not be taken for older either.
    for (std::string_view version : {"0.1.25", "0.1.26", "1.0.0", "0.1", "0.1.25-beta", ""}) {
        SCOPED_TRACE(version);
        installed(version);
        EXPECT_EQ(run(), Moved::not_moved);
        EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "old program");
        EXPECT_FALSE(fs::exists(dir / "open.log"));
    }
    EXPECT_EQ(err.str(), "");
}

// Covers both ways to get no version: the tool runs and ends with 1, or it cannot be run at all.
// Neither prints a message, since the move has not begun.
TEST_F(MoveTest, APlistBuddyThatFailsOrIsMissingMovesNothing) {
    installed("0.1.9");
    dir.script("tools/PlistBuddy", "exit 1\n");
    EXPECT_EQ(run(), Moved::not_moved);
    fs::remove(tools.plist_buddy);
    EXPECT_EQ(run(), Moved::not_moved);
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "old program");
    EXPECT_EQ(err.str(), "");
}

TEST_F(MoveTest, AFailedDittoLeavesNoTemporaryCopyAndTheInstalledOneWhole) {
    installed("0.1.9");
    // The copy is complete before the script ends with 3, so there is a full bundle in staging to
    // clean up, and the status alone must stop the swap.
    ditto_does("cp -R \"$1\" \"$2\"; exit 3");
    EXPECT_EQ(run(), Moved::not_moved);
    EXPECT_EQ(
        err.str(),
        "norvo-app: could not move to Applications (ditto ended with 3); this copy goes on\n");
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "old program");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"norvo.app"});
}

TEST_F(MoveTest, ALinkAtTheOldTemporaryNameIsNeverCopiedInto) {
    fs::create_directories(dir / "victim");
    fs::create_directories(home / "Applications");
    // The link sits at a name made of the pid alone, 4242 as in run. The staging name also has a
    // random part, so the copy goes elsewhere, the victim folder stays empty and the link is still
    // listed at the end.
    fs::create_directory_symlink(dir / "victim", home / "Applications/.norvo-app-move-4242.app");
    EXPECT_EQ(run(), Moved::opened);
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "new program");
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_EQ(leftovers(), (std::vector<std::string>{".norvo-app-move-4242.app", "norvo.app"}));
}

TEST_F(MoveTest, AMissingDittoIsTheError) {
    fs::remove(tools.ditto);
    EXPECT_EQ(run(), Moved::not_moved);
    EXPECT_TRUE(err.str().starts_with("norvo-app: could not move to Applications ("));
    EXPECT_NE(err.str().find(tools.ditto.string()), std::string::npos) << err.str();
    // The staging folder was made before ditto was tried, so the empty list shows that it was
    // removed again.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(MoveTest, ACopyThatDoesNotOpenLetsThisOneGoOn) {
    open_exits(1);
    EXPECT_EQ(run(), Moved::not_opened);
    EXPECT_EQ(err.str(), "norvo-app: copied to " + dest.string() +
                             ", but it did not open; this copy goes on\n");
    EXPECT_EQ(read(dest / "Contents/MacOS/norvo-app"), "new program");
    fs::remove(tools.open);
    // Without this the installed 0.1.25 would make the second run answer not_moved before open is
    // tried. The second run covers an open that is missing, where the first had one that ended
    // with 1.
    fs::remove_all(dest);
    err.str("");
    EXPECT_EQ(run(), Moved::not_opened);
    EXPECT_TRUE(err.str().starts_with("norvo-app: copied to ")) << err.str();
}

}  // namespace
}  // namespace norvo_app::move

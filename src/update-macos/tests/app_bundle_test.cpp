/*
 * Tests the handling of app bundles with real processes, files and sockets, while shell scripts in
 * a temporary folder stand in for the system tools and log their arguments. Comparing that log
 * with exact text shows which tools ran, with what and in which order. Other tests move small
 * marker bundles about or let a thread play the running window behind a socket. Each test builds
 * its own temporary folders, so no state passes between them.
 */
#include "update-macos/app_bundle.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace norvo_update_macos::app_bundle;
namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing marker shows up as a
// mismatch.
std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes to stderr, where codesign writes its description. The spaces around the team line check
// that lines are trimmed before they are compared.
std::string const good_description =
    "printf 'Executable=/x\\nIdentifier=example.norvo.app\\n  TeamIdentifier=NRV0EXMPL1  \\n' "
    ">&2\n";

/// Fake tools in a temporary folder, each a shell script that logs its arguments.
struct FakeTools {
    // Must stay the first member: the tool paths and the log path are built from it, and members
    // are initialized in the order they are declared.
    TempDir dir;
    Tools tools{.ditto = dir / "bin/ditto",
                .codesign = dir / "bin/codesign",
                .plist_buddy = dir / "bin/PlistBuddy",
                .spctl = dir / "bin/spctl",
                .open = dir / "bin/open"};
    fs::path log = dir / "log";

    FakeTools() {
        codesign("exit 0\n", good_description);
        // The padding checks that the version is trimmed before it is compared with "1.4.0".
        tool("PlistBuddy", "echo ' 1.4.0 '\n");
        tool("spctl", "echo accepted\n");
        tool("open", "");
        // The arguments are -x, -k, the archive and the destination, so $4 is the folder to unpack
        // into.
        tool("ditto", "mkdir -p \"$4/norvo.app/Contents\"\n");
    }

    // The log line is written before the body runs, so a call is recorded even when the body exits
    // with an error. Calling this again with the same name changes what that tool does.
    void tool(std::string const& name, std::string const& body) {
        dir.script("bin/" + name, "echo " + name + " \"$@\" >> '" + log.string() + "'\n" + body);
    }

    void codesign(std::string const& verify, std::string const& describe) {
        // One script serves both uses of codesign, told apart by the first argument. The verify
        // text has to exit by itself, or the script runs on into the description.
        tool("codesign", "if [ \"$1\" = --verify ]; then\n" + verify + "fi\n" + describe);
    }
};

TEST(AppBundleRun, GivesTheOutputOrASentence) {
    TempDir dir;
    auto ok = dir.script("ok", "echo out\necho err >&2\n");
    EXPECT_EQ(run({ok, {}}), "out\nerr\n");
    auto failing = dir.script("failing", "echo '  it broke  '\nexit 3\n");
    Command c{failing, {"-x", "a b"}};
    EXPECT_EQ(c.debug(), "\"" + failing.string() + "\" \"-x\" \"a b\"");
    EXPECT_EQ(run(c), std::unexpected(c.debug() + " ended with exit status: 3: it broke"));
    // $$ is the shell's own process id, so the script dies by a signal and has no exit status. It
    // printed nothing, which is why the message ends right after the colon and space.
    auto killed = dir.script("killed", "kill -9 $$\n");
    EXPECT_EQ(run({killed, {}}),
              std::unexpected("\"" + killed.string() + "\" ended with signal: 9 (SIGKILL): "));
    // No process can be started here, so the sentence carries the system error, ENOENT with number
    // 2.
    Command missing{dir / "missing", {}};
    EXPECT_EQ(run(missing),
              std::unexpected(missing.debug() + ": No such file or directory (os error 2)"));
}

TEST(AppBundleUnpack, FindsTheAppInTheDestination) {
    FakeTools f;
    auto app = unpack("/dl/app.zip", f.dir / "out", f.tools);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(*app, f.dir / "out/norvo.app");
    EXPECT_EQ(slurp(f.log), "ditto -x -k /dl/app.zip " + (f.dir / "out").string() + "\n");
    f.tool("ditto", "mkdir -p \"$4/other.app\"\n");
    // A second destination is used because "out" still holds the norvo.app from the first call,
    // which would hide the failure.
    EXPECT_EQ(unpack("/dl/app.zip", f.dir / "out2", f.tools),
              std::unexpected(std::string("/dl/app.zip holds no norvo.app")));
}

TEST(AppBundleVerify, ChecksSignatureSignerVersionAndAssessment) {
    struct Case {
        std::string name;
        std::function<void(FakeTools&)> arrange;
        std::string expected_version = "1.4.0";
        std::string error{};  // empty: verified; "{app}" stands for the app path
    };

    std::vector<Case> const cases = {
        {"verified", [](FakeTools&) {}},
        {"bad signature",
         [](FakeTools& f) { f.codesign("echo 'a sealed resource is missing' >&2; exit 1\n", ""); },
         "1.4.0", "ended with exit status: 1: a sealed resource is missing"},
        {"another identifier",
         [](FakeTools& f) {
             // The version and assessment tools still answer well, so only the changed identifier
             // can make this case fail.
             f.codesign("exit 0\n",
                        "echo Identifier=example.other >&2\necho TeamIdentifier=NRV0EXMPL1\n");
         },
         "1.4.0", "{app} is not signed as Identifier=example.norvo.app"},
        {"another team",
         [](FakeTools& f) {
             f.codesign("exit 0\n",
                        "echo Identifier=example.norvo.app\necho TeamIdentifier=XXXXXXXXXX\n");
         },
         "1.4.0", "{app} is not signed as TeamIdentifier=NRV0EXMPL1"},
        {"one more version component", [](FakeTools& f) { f.tool("PlistBuddy", "echo 1.4.0.1\n"); },
         "1.4.0", "{app} says 1.4.0.1, not 1.4.0"},
        {"not assessed", [](FakeTools& f) { f.tool("spctl", "echo rejected >&2; exit 3\n"); },
         "1.4.0", "ended with exit status: 3: rejected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // New tools for each case keep one case's altered script and log lines out of the next.
        FakeTools f;
        c.arrange(f);
        auto const app = f.dir / "norvo.app";
        auto r = verify(app, c.expected_version, f.tools);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
            // The whole log is compared, so an extra call, a missing one or another order fails
            // the test.
            EXPECT_EQ(slurp(f.log), "codesign --verify --deep --strict " + app.string() +
                                        "\ncodesign -dv " + app.string() +
                                        "\nPlistBuddy -c Print :CFBundleShortVersionString " +
                                        (app / "Contents/Info.plist").string() +
                                        "\nspctl -a -t exec " + app.string() + "\n");
        } else {
            ASSERT_FALSE(r);
            auto want = c.error;
            if (auto at = want.find("{app}"); at != std::string::npos) {
                // 5 is the length of "{app}". The path can only be filled in here, as the
                // temporary folder is made anew for each case.
                want.replace(at, 5, app.string());
            }
            // A part of the sentence is enough, since a failed command is quoted in front with a
            // path that changes from run to run.
            EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
        }
    }
}

/// A live bundle with a marker file, beside a new one.
struct Bundles {
    // Both bundles lie under one temporary folder, so one can take the other's place by a rename
    // within a volume.
    TempDir dir;
    fs::path live = dir / "Applications/norvo.app";
    fs::path fresh = dir / "work/norvo.app";

    Bundles() {
        dir.write("Applications/norvo.app/version", "old");
        dir.write("work/norvo.app/version", "new");
    }

    std::string at(fs::path const& app) const { return slurp(app / "version"); }
};

TEST(AppBundleSwap, KeepsTheOldBundleAndReplacesAnOlderKeptOne) {
    EXPECT_EQ(prev_of("/A/norvo.app"), "/A/norvo.app.prev");
    // A path that ends in a slash has an empty file name, so nothing stands before ".prev".
    EXPECT_EQ(prev_of("/A/"), "/A/.prev");
    Bundles b;
    b.dir.write("Applications/norvo.app.prev/version", "older");
    // Written with its namespace on purpose: for two path arguments, a bare swap would also find
    // std::filesystem::swap, which exchanges the path objects and touches no files.
    ASSERT_TRUE(norvo_update_macos::app_bundle::swap(b.live, b.fresh));
    EXPECT_EQ(b.at(b.live), "new");
    EXPECT_EQ(b.at(prev_of(b.live)), "old");
    EXPECT_FALSE(fs::exists(b.fresh));

    // Undoes the swap: the old bundle is live again, and neither the kept name nor the failed
    // bundle's temporary name is left behind.
    ASSERT_TRUE(put_back(b.live));
    EXPECT_EQ(b.at(b.live), "old");
    EXPECT_FALSE(fs::exists(prev_of(b.live)));
    EXPECT_FALSE(fs::exists(b.dir / "Applications/.norvo-app-failed.app"));
}

TEST(AppBundleSwap, AFailedPlacementMovesTheOldBundleBack) {
    Bundles b;
    // With the new bundle gone, the old one can still be set aside but nothing can take its place,
    // so the failure comes halfway through.
    fs::remove_all(b.fresh);
    auto r = norvo_update_macos::app_bundle::swap(b.live, b.fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "put the new app at " + b.live.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(b.at(b.live), "old");
    EXPECT_FALSE(fs::exists(prev_of(b.live)));

    // Now the live bundle is gone too, so the first move already fails. rfind with position 0
    // returns 0 only if the text starts with the prefix; the system's own wording after it is not
    // compared.
    fs::remove_all(b.live);
    EXPECT_EQ(norvo_update_macos::app_bundle::swap(b.live, b.fresh)
                  .error()
                  .rfind("keep " + prev_of(b.live).string() + ": ", 0),
              0u);
}

TEST(AppBundlePutBack, NeedsAKeptBundle) {
    Bundles b;
    EXPECT_EQ(put_back(b.live), std::unexpected(prev_of(b.live).string() + " is missing"));
    EXPECT_EQ(b.at(b.live), "old");
    // A plain file under the kept name must count as missing, or it would replace the live bundle.
    b.dir.write("Applications/norvo.app.prev", "a file");
    EXPECT_EQ(put_back(b.live), std::unexpected(prev_of(b.live).string() + " is missing"));
    EXPECT_EQ(b.at(b.live), "old");
}

/// A window that answers one "replace" line, then maybe removes its socket.
struct FakeWindow {
    fs::path path;
    norvo_platform::UniqueFd listener;
    std::thread thread;
    std::string heard;

    FakeWindow(fs::path p, std::string answer, bool goes_away) : path(std::move(p)) {
        listener.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        // Zeroed first, so the path copied in without its terminator still ends in a null byte.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.native().size());
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        // Started only after listen has succeeded, so a client can connect as soon as the
        // constructor returns, even before the thread reaches accept.
        thread = std::thread([this, answer = std::move(answer), goes_away] {
            norvo_platform::UniqueFd c(::accept(listener.get(), nullptr, nullptr));
            char buf[64];
            auto n = ::read(c.get(), buf, sizeof buf);
            // A failed read gives -1, which is stored as an empty string.
            heard.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            (void)::write(c.get(), answer.data(), answer.size());
            if (goes_away) {
                ::unlink(path.c_str());
            }
        });
    }

    void join() {
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // here too when a failed ASSERT leaves the test early.
    ~FakeWindow() { join(); }
};

TEST(AppBundleRestartWindow, AsksTheWindowToQuitAndStartsTheNewApp) {
    FakeTools f;
    auto const socket = f.dir / "app.sock";
    int sleeps = 0;
    Sleep count = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(250));
        ++sleeps;
    };
    {
        FakeWindow window(socket, "replacing\n", true);
        // The window removes its socket on another thread, so this sleep really waits, 250 / 25 =
        // 10 ms a time, to let that happen before the attempts run out.
        auto r = restart_window(socket, "/Applications/norvo.app", f.tools, [&](auto d) {
            count(d);
            std::this_thread::sleep_for(d / 25);
        });
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
        // The thread writes heard, so it has to be finished before the text is read.
        window.join();
        EXPECT_EQ(window.heard, "replace\n");
    }
    EXPECT_EQ(slurp(f.log), "open -g /Applications/norvo.app --args --background\n");

    sleeps = 0;
    {
        // A window that keeps its socket: every wait is used, then the app starts all the same.
        FakeWindow window(socket, "  replacing  \n", false);
        auto r = restart_window(socket, "/A/norvo.app", f.tools, count);
        ASSERT_TRUE(r) << r.error();
        // 40 waits of 250 ms would be 10 seconds; count only tallies them, so the test does not
        // take that long.
        EXPECT_EQ(sleeps, 40);
    }
    // The window above left its socket file, and bind fails on a path that already exists.
    fs::remove(socket);
    {
        // The byte \xff is not valid UTF-8, and such an answer is quoted as empty text, without
        // the readable "no".
        FakeWindow window(socket, "no\xff", true);
        EXPECT_EQ(restart_window(socket, "/A/norvo.app", f.tools, count),
                  std::unexpected(std::string("the window answered \"\" to replace")));
    }
    {
        // Trimming removes the line break before the answer is quoted. The window above has
        // removed its socket by now, as its destructor waits for the thread.
        FakeWindow window(socket, "busy\n", true);
        EXPECT_EQ(restart_window(socket, "/A/norvo.app", f.tools, count),
                  std::unexpected(std::string("the window answered \"busy\" to replace")));
    }
}

TEST(AppBundleRestartWindow, NoWindowIsNoError) {
    FakeTools f;
    EXPECT_EQ(restart_window(f.dir / "app.sock", "/A/norvo.app", f.tools), false);
    // One slash and 103 letters make 104 bytes. sun_path on macOS holds 104 including the
    // terminator, so this path is one byte too long and is treated as no window.
    fs::path long_path = "/" + std::string(103, 'x');
    ASSERT_EQ(long_path.native().size(), 104u);
    EXPECT_EQ(restart_window(long_path, "/A/norvo.app", f.tools), false);
    // Each fake tool logs its call, so a missing log shows that the app was not started in either
    // case.
    EXPECT_FALSE(fs::exists(f.log));
}

}  // namespace

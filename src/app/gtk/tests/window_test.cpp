// The real program on a virtual display: its window, its theme and size, a second copy, and the
// end on SIGTERM. Each test starts its own Xvfb and runs the app under its own session bus.
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/json.hpp>

#include "app/gtk/tests/support/app.hpp"
#include "app/gtk/tests/support/control_peer.hpp"
#include "app/gtk/tests/support/virtual_display.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::gtk {
namespace {

using norvo_base::testing::TempDir;
using testing::App;
using testing::at;
using testing::eventually;
using testing::Rgb;
using testing::slurp;
using testing::spawn;
using testing::VirtualDisplay;
using testing::wait_status;
namespace fs = std::filesystem;

// Near white is enough: each channel must exceed 240, so 241 counts and 240 does not. This tells a
// drawn light page from the bare screen.
bool white(Rgb p) { return p.r > 240 && p.g > 240 && p.b > 240; }

// Exact zero, the colour of the display's root, so a black pixel is taken to mean that no window
// covers that spot.
bool black(Rgb p) { return p.r == 0 && p.g == 0 && p.b == 0; }

// Each channel must lie from 9 to 79. The lower bound keeps the black root from passing as a dark
// page.
bool dark_grey(Rgb p) { return p.r > 8 && p.r < 80 && p.g > 8 && p.g < 80 && p.b > 8 && p.b < 80; }

// The probes sit 5 pixels from the window's edges and hold only with the window at the screen's
// origin: (935, 635) is just inside 940 by 640, (945, 300) just right of it and (400, 645) just
// below. White on one side and black on the other pins both dimensions.
TEST(AppWindow, OpensAt940By640AndEndsOnSigterm) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    App app(dir, display, "app", {});
    auto pid = app.ready();
    ASSERT_TRUE(pid) << app.err();
    std::vector<Rgb> shot;
    // The shot of the poll that passes stays in the outer variable, so the checks below read that
    // same picture.
    ASSERT_TRUE(eventually([&] {
        shot = display.shot(dir / "window.png");
        return white(at(shot, 935, 635));
    })) << app.err();
    EXPECT_TRUE(white(at(shot, 5, 600)));
    EXPECT_TRUE(black(at(shot, 945, 300)));
    EXPECT_TRUE(black(at(shot, 400, 645)));

    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_EQ(app.wait(), 0);
    auto out = app.out();
    // The bus's own services share the output; the app's lines are whole and in order.
    auto ready = out.find(fmt::format("READY pid={}\n", *pid));
    ASSERT_NE(ready, std::string::npos) << out;
    // The search starts at the READY line, so an EXIT before it would not count. The newline that
    // ends READY can also be the one before EXIT, so the two lines may be adjacent.
    EXPECT_NE(out.find("\nEXIT\n", ready), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "cfg" / "app.sock"));
}

// The display going away ends the app as SIGTERM does: its sockets go and it says EXIT.
TEST(AppWindow, ALostDisplayEndsTheAppThroughItsQuitPath) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    App::Options options;
    options.helper = true;
    App app(dir, display, "app", {}, options);
    auto pid = app.ready();
    ASSERT_TRUE(pid) << app.err();
    // Both sockets must exist before the display goes, or their absence at the end would prove
    // nothing.
    ASSERT_TRUE(fs::exists(dir / "cfg" / "app.sock"));
    ASSERT_TRUE(fs::exists(dir / "cfg" / "helper.sock")) << app.err();

    // The test sends the app no signal: losing the X server alone has to bring exit status 0, the
    // EXIT line and the removal of both sockets.
    display.stop();
    EXPECT_EQ(app.wait(), 0) << app.err();
    auto out = app.out();
    auto ready = out.find(fmt::format("READY pid={}\n", *pid));
    ASSERT_NE(ready, std::string::npos) << out;
    EXPECT_NE(out.find("\nEXIT\n", ready), std::string::npos) << out << app.err();
    EXPECT_FALSE(fs::exists(dir / "cfg" / "app.sock"));
    EXPECT_FALSE(fs::exists(dir / "cfg" / "helper.sock"));
}

// One line to app.sock and its answer line.
std::string tell(fs::path const& sock, std::string const& line) {
    // An empty answer can mean a failed connect, a short write or a peer that closed without a
    // word, so the caller compares with the exact answer it expects.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied at most, so the zero from the initialiser still ends
    // the path.
    sock.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        // Reads one byte at a time up to the newline, which is dropped, so an "ok" line comes back
        // as "ok". End of file or an error ends the loop too and keeps what came before.
        while (::read(fd, &c, 1) == 1 && c != '\n') {
            answer += c;
        }
    }
    ::close(fd);
    return answer;
}

// One pixel stands for the window: (400, 300) lies well inside 940 by 640, so white there means
// shown and black means hidden. Each step waits for the colour to change before the next one acts.
TEST(AppWindow, TheCloseButtonHidesTheWindowAndShowBringsItBack) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    App app(dir, display, "app", {});
    ASSERT_TRUE(app.ready()) << app.err();
    ASSERT_TRUE(eventually([&] { return white(at(display.shot(dir / "open.png"), 400, 300)); }));

    // The title must match the one MainWindow::create sets, since the window is found by it. The
    // request arrives there as delete-event.
    ASSERT_TRUE(display.close_window("norvo"));
    EXPECT_TRUE(eventually([&] { return black(at(display.shot(dir / "closed.png"), 400, 300)); }))
        << app.err();
    // The answer alone does not prove that the window is back, so the pixel is polled again
    // afterwards.
    EXPECT_EQ(tell(dir / "cfg" / "app.sock", "show\n"), "ok");
    EXPECT_TRUE(eventually([&] { return white(at(display.shot(dir / "again.png"), 400, 300)); }))
        << app.err();
}

TEST(AppWindow, DarkThemeAndSize) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    // With 1200 by 800 asked for, (1195, 795) must be dark grey, while (1205, 400) and (600, 805)
    // must still be root black. That separates the asked size from the default 940 by 640.
    App app(dir, display, "app", {"--theme", "dark", "--size", "1200x800"});
    ASSERT_TRUE(app.ready()) << app.err();
    std::vector<Rgb> shot;
    ASSERT_TRUE(eventually([&] {
        shot = display.shot(dir / "dark.png");
        return dark_grey(at(shot, 1195, 795));
    })) << app.err();
    EXPECT_TRUE(dark_grey(at(shot, 600, 400)));
    EXPECT_TRUE(black(at(shot, 1205, 400)));
    EXPECT_TRUE(black(at(shot, 600, 805)));
}

TEST(AppWindow, ASecondCopyLeavesAndTheFirstShowsItsWindow) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    // In the background, with no machine.json, the first copy starts hidden.
    App first(dir, display, "first", {"--background"});
    ASSERT_TRUE(first.ready()) << first.err();
    EXPECT_TRUE(black(at(display.shot(dir / "hidden.png"), 400, 300)));

    App second(dir, display, "second", {});
    EXPECT_EQ(second.wait(), 0);
    auto said = second.err();
    // The message must appear exactly once, so the second search starts one character after the
    // first hit. If the first finds nothing, line + 1 wraps to 0 and the second search covers the
    // whole text.
    auto line = said.find("norvo-app: already running\n");
    EXPECT_NE(line, std::string::npos) << said;
    EXPECT_EQ(said.find("norvo-app: already running", line + 1), std::string::npos) << said;
    EXPECT_TRUE(eventually([&] { return white(at(display.shot(dir / "shown.png"), 400, 300)); }))
        << first.err();
}

// Both copies run the same bytes from the same path, so only the file itself differs. The new
// process must win: the old one exits with 0 and says EXIT, and the lock names the new pid.
TEST(AppWindow, ANewProgramFileAtTheSamePathTakesOverFromTheRunningOne) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    auto program = dir / "bin" / "norvo-app";
    fs::create_directories(program.parent_path());
    fs::copy_file(NORVO_APP_PROGRAM, program);
    App old(dir, display, "old", {}, {.program = program.string()});
    auto old_pid = old.ready();
    ASSERT_TRUE(old_pid) << old.err();

    // An update puts a new file in its place: the same path, another modification time.
    auto next = dir / "bin" / ".norvo-app.new";
    // The copy is made under another name in the same directory and then renamed over the program.
    // Writing into the file of a running program would fail on Linux, while a rename swaps the
    // directory entry and leaves the running one its old file.
    fs::copy_file(NORVO_APP_PROGRAM, next);
    // Two copies made in quick succession could carry nearly equal times, so the new one is set an
    // hour ahead. This comes before the rename, so the path never shows the new file with another
    // time.
    fs::last_write_time(next, fs::last_write_time(program) + std::chrono::hours(1));
    fs::rename(next, program);

    App fresh(dir, display, "new", {}, {.program = program.string()});
    auto fresh_pid = fresh.ready();
    ASSERT_TRUE(fresh_pid) << fresh.err();
    EXPECT_NE(*fresh_pid, *old_pid);
    EXPECT_EQ(old.wait(), 0);
    EXPECT_NE(old.out().find("\nEXIT\n"), std::string::npos) << old.out();
    auto lock = slurp(dir / "cfg" / "gui.lock");
    EXPECT_NE(lock.find(std::to_string(*fresh_pid)), std::string::npos) << lock;
    EXPECT_EQ(fresh.err().find("already running"), std::string::npos) << fresh.err();
}

// Looks for one exact match anywhere on the screen, so the test depends on the dot's colour and
// not on its place in the layout.
bool shows(std::vector<Rgb> const& shot, Rgb colour) {
    return std::any_of(shot.begin(), shot.end(), [&](Rgb p) {
        return p.r == colour.r && p.g == colour.g && p.b == colour.b;
    });
}

TEST(AppWindow, TheStatusDotTurnsGreenWhenTheMachineAnswersWithTheLinkUp) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    App app(dir, display, "app", {"--page", "computer"});
    ASSERT_TRUE(app.ready()) << app.err();
    Rgb const grey{142, 142, 147};
    Rgb const green{52, 199, 89};
    // Grey must be seen while no machine is there; only then does a later green show a change of
    // state.
    ASSERT_TRUE(eventually([&] { return shows(display.shot(dir / "grey.png"), grey); }))
        << app.err();

    // The peer takes the socket path in the app's own configuration directory, where the running
    // app has to discover it. Only status.get gets a real answer; any other request gets an empty
    // object.
    testing::ControlPeer machine(
        (dir / "cfg" / "control.sock").string(), [](std::string const& op) -> boost::json::value {
            if (op == "status.get") {
                return boost::json::parse(R"({"machine":"m1","link":{"state":"up"}})");
            }
            return boost::json::object{};
        });
    EXPECT_TRUE(eventually([&] { return shows(display.shot(dir / "green.png"), green); }))
        << app.err();
}

TEST(AppWindow, ABackgroundStartShowsTheWindowOnceTheMachineAnswers) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    // Without machine.json the launch waits for the machine, which is not there yet.
    App app(dir, display, "app", {"--background"});
    ASSERT_TRUE(app.ready()) << app.err();
    // Checked before the peer exists, so the white pixel later can be put down to the machine's
    // arrival.
    EXPECT_TRUE(black(at(display.shot(dir / "waiting.png"), 400, 300)));

    // Every request is answered with an empty object, which is enough here: the window waits for
    // an answer, not for a particular state.
    testing::ControlPeer machine((dir / "cfg" / "control.sock").string(),
                                 [](std::string const&) { return boost::json::object{}; });
    EXPECT_TRUE(eventually([&] { return white(at(display.shot(dir / "shown.png"), 400, 300)); }))
        << app.err();
}

TEST(AppWindow, AnAppBundlePlacesTheMachineProgramItCarries) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    auto bundle = dir / "norvo.app" / "Contents";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "Helpers");
    fs::copy_file(NORVO_APP_PROGRAM, bundle / "MacOS" / "norvo-app");
    // A small script stands in the bundle as the machine program. Its text is easy to recognise,
    // so the comparison at the end shows that the placed file is this very one.
    dir.write("norvo.app/Contents/Helpers/norvo", "#!/bin/sh\necho carried\n");
    // In the background the copy stays where it is: nothing moves into Applications.
    App app(dir, display, "app", {"--background"},
            {.program = (bundle / "MacOS" / "norvo-app").string(), .isolated = false});
    ASSERT_TRUE(app.ready()) << app.err();
    auto target = dir / "home" / ".local" / "bin" / "norvo";
    EXPECT_NE(app.err().find("norvo-app: placed the machine program at " + target.string() + "\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(slurp(target), "#!/bin/sh\necho carried\n");
}

// The desktop helper's threads open their connections only while GTK holds no grab of the
// server; GTK's grabs reach the program's own calls for that, which the loader shows.
TEST(AppWindow, GtksGrabsOfTheServerGoThroughTheProgram) {
    TempDir dir;
    // LD_DEBUG=bindings makes the loader print each symbol it binds to the error stream.
    // LD_BIND_NOW=1 resolves them all at start, so even a run that only prints its version and
    // never opens a display shows where GDK's calls lead.
    auto pid = spawn({NORVO_APP_PROGRAM, "--version"}, {"LD_DEBUG=bindings", "LD_BIND_NOW=1"},
                     dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_status(pid), 0) << slurp(dir / "err");
    auto err = slurp(dir / "err");
    auto program = fs::path(NORVO_APP_PROGRAM).string();
    for (auto const* call : {"XGrabServer", "XUngrabServer"}) {
        // The expected line names the library that asks for the symbol, then the file that
        // supplies it. Finding the program there, and not the X library, is the whole proof.
        auto binding =
            fmt::format("libgdk-3.so.0 [0] to {} [0]: normal symbol `{}'", program, call);
        EXPECT_NE(err.find(binding), std::string::npos) << call << "\n" << err.substr(0, 2000);
    }
}

TEST(AppStage, APromptCoversTheScreenAndTheStopKeyReportsClosedOnce) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());
    App app(dir, display, "app", {"--page", "computer"});
    ASSERT_TRUE(app.ready()) << app.err();
    testing::ControlPeer machine((dir / "cfg" / "control.sock").string(),
                                 [](std::string const&) { return boost::json::object{}; });
    auto const show =
        boost::json::parse(R"({"id":7,"hold_secs":45,"question":"Go on?","text":null,)"
                           R"("options":[{"id":"yes","label":"Yes"}],"caller":{"client":"test"}})");
    // The prompt watcher subscribes once it finds the socket.
    ASSERT_TRUE(eventually([&] { return machine.push("stage", "stage.show", show) == 1; }))
        << app.err();
    // Collects the arguments of each recorded request with this name. It reads the record anew on
    // every call, so a poll sees requests that came in since the last one.
    auto reports = [&](std::string const& op) {
        std::vector<std::string> out;
        for (auto const& r : machine.requests()) {
            if (r.op == op) {
                out.push_back(boost::json::serialize(r.args));
            }
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !reports("stage.accept").empty(); })) << app.err();
    // The whole list is compared, so a second accept seen by now fails as well as a wrong id.
    EXPECT_EQ(reports("stage.accept"), std::vector<std::string>{R"({"id":7})"});
    EXPECT_TRUE(display.has_window("NORVO stage"));

    display.press_stop_key();
    ASSERT_TRUE(eventually([&] { return !reports("stage.result").empty(); })) << app.err();
    // Waiting for the first result is not enough to show that it is the only one. The pause gives
    // a second report time to arrive before the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    EXPECT_EQ(reports("stage.result"),
              std::vector<std::string>{R"({"id":7,"outcome":"closed","answer":null})"});
    EXPECT_TRUE(eventually([&] { return !display.has_window("NORVO stage"); }));
}

}  // namespace
}  // namespace norvo_app::gtk

/*
 * Runs the GTK toolkit against a real X server, an Xvfb started once for the program, and checks
 * the result from outside. The fixture opens its own X connection, so windows, shapes and key
 * grabs are seen as another client would see them. The toolkit's work happens in the GTK loop, so
 * the tests call pump between an action and its check. Without Xvfb, or when GTK cannot open it,
 * the tests are skipped.
 */
#include "app/stage/gtk_toolkit.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// After the C++ headers: Xlib defines macros such as None and Bool.
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
// clang-format on

extern char** environ;

namespace norvo_app_stage {
namespace {

/// One Xvfb for the whole program, and GTK opened on it.
class XvfbGtk {
public:
    // The static is built on first use and destroyed at program exit, so the tests share one
    // server and one GTK set-up.
    static XvfbGtk& get() {
        static XvfbGtk one;
        return one;
    }

    bool ok() const { return ok_; }

    std::string const& display() const { return display_; }

    ~XvfbGtk() {
        // The test matters because kill with pid -1 would signal every process the user may
        // signal. Waiting afterwards reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    // Each early return leaves ok_ false, which the fixture turns into a skip.
    XvfbGtk() {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) {
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 3 is the one named after -displayfd: Xvfb picks a free display, then writes
        // its number there followed by a newline.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char const* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                              "1920x1080x24",  "-nolisten",  "tcp", "-br",     "-noreset",
                              nullptr};
        int const spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            // A failed spawn leaves the pid unspecified, so it is reset for the destructor's test.
            pid_ = -1;
            return;
        }
        std::string number;
        char c = 0;
        // Blocks until the server has written its number: "99" and a newline give display ":99".
        // With the parent's write end closed above, a server that dies early ends the read instead
        // of hanging it, and number stays empty.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            return;
        }
        display_ = ":" + number;
        std::string arg = "--display=" + display_;
        char* args[] = {const_cast<char*>("stage_test"), arg.data(), nullptr};
        int argc = 2;
        char** argvp = args;
        // The stage needs no accessibility bridge, and without a bus its set-up leaks.
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        // Must come before gtk_init_check. It keeps GTK on X11 even when the tests are run from a
        // Wayland session.
        gdk_set_allowed_backends("x11");
        ok_ = gtk_init_check(&argc, &argvp) != FALSE;
    }

    pid_t pid_ = -1;
    std::string display_;
    bool ok_ = false;
};

/// A plain coloured widget standing for the page.
class PatchView final : public PageView {
public:
    // A new widget has a floating reference. Sinking it makes this object an owner, so the widget
    // lives until the destructor's unref even if a container drops it first.
    PatchView() : widget_(gtk_drawing_area_new()) { g_object_ref_sink(widget_); }

    ~PatchView() override { g_object_unref(widget_); }

    GtkWidget* widget() override { return widget_; }

    std::expected<void, std::string> run_script(std::string const& script) override {
        scripts.push_back(script);
        return {};
    }

    std::vector<std::string> scripts;

private:
    GtkWidget* widget_;
};

// Handles all waiting events, then sleeps 10 ms so that the server can send more. The default 20
// rounds take at least 200 ms.
void pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// Finds a mapped top-level window by its name on a connection of the test's own.
::Window find_named(::Display* dpy, std::string const& name) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    // Lists only direct children of the root. That is enough here, as no window manager runs on
    // this Xvfb to put windows inside frames of its own.
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XTextProperty text{};
        if (XGetWMName(dpy, children[i], &text) != 0 && text.value != nullptr) {
            if (name == reinterpret_cast<char const*>(text.value)) {
                found = children[i];
            }
            XFree(text.value);
        }
    }
    XFree(children);
    return found;
}

/// Whether the window's shape holds the point (in the window's own coordinates).
bool shape_holds(::Display* dpy, ::Window w, int kind, int x, int y) {
    int count = 0;
    int ordering = 0;
    // The kind picks the bounding or the input shape. Right and bottom edges are exclusive, so a
    // rectangle at 0 with width 1920 holds x up to 1919.
    auto* rects = XShapeGetRectangles(dpy, w, kind, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i) {
        in = in || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                    y < rects[i].y + rects[i].height);
    }
    if (rects != nullptr) {
        XFree(rects);
    }
    return in;
}

// Zero rectangles mean an empty input shape, with which clicks go to whatever lies below.
int input_rectangles(::Display* dpy, ::Window w) {
    int count = 0;
    int ordering = 0;
    auto* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
    if (rects != nullptr) {
        XFree(rects);
    }
    return count;
}

class GtkToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbGtk::get().ok()) {
            GTEST_SKIP() << "Xvfb is not installed or GTK could not open it";
        }
        dpy_ = XOpenDisplay(XvfbGtk::get().display().c_str());
        ASSERT_NE(dpy_, nullptr);
        // The page factory records the address and ignores the message handler, so no web view is
        // needed.
        toolkit_ = make_gtk_toolkit([this](std::string const& url, std::function<void(std::string)>)
                                        -> std::expected<std::unique_ptr<PageView>, std::string> {
            urls_.push_back(url);
            return std::make_unique<PatchView>();
        });
    }

    void TearDown() override {
        // The toolkit goes first, and the pump lets GTK finish its closing work before the next
        // test looks for windows.
        toolkit_.reset();
        pump(2);
        // TearDown also runs after a skipped SetUp, which leaves dpy_ null.
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }

    ::Display* dpy_ = nullptr;
    std::unique_ptr<Toolkit> toolkit_;
    std::vector<std::string> urls_;
};

TEST_F(GtkToolkitTest, ListsTheScreenAndCoversItWithAClickThroughWindow) {
    auto displays = toolkit_->displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_EQ(displays[0].scale, 1.0);

    auto window = toolkit_->make_window("NORVO stage", {0, 0, 1920, 1080});
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE((*window)->load("app://localhost/stage?screen=0", [](std::string) {}));
    EXPECT_EQ(urls_, std::vector<std::string>{"app://localhost/stage?screen=0"});
    (*window)->set_click_through(true);
    (*window)->show();
    // Showing a window only sends requests, so it can be found from the other connection once the
    // loop has run.
    pump();
    auto const x = find_named(dpy_, "NORVO stage");
    ASSERT_NE(x, 0u) << "the stage window is not on the screen";
    XWindowAttributes a{};
    ASSERT_NE(XGetWindowAttributes(dpy_, x, &a), 0);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(a.width, 1920);
    EXPECT_EQ(a.height, 1080);
    EXPECT_EQ(input_rectangles(dpy_, x), 0) << "clicks must pass through";

    (*window)->set_click_through(false);
    pump(2);
    EXPECT_GT(input_rectangles(dpy_, x), 0) << "a ready page takes clicks";

    window->reset();
    pump();
    EXPECT_EQ(find_named(dpy_, "NORVO stage"), 0u);
}

// Xvfb runs no compositing manager: the page's transparent parts cannot show the desktop, so
// the window keeps only a frame along the edges until a compositing manager appears.
TEST_F(GtkToolkitTest, WithoutACompositingManagerOnlyAFrameCoversTheScreen) {
    auto window = toolkit_->make_window("NORVO stage", {0, 0, 1920, 1080});
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE((*window)->load("app://localhost/stage?screen=0", [](std::string) {}));
    (*window)->show();
    pump();
    auto const x = find_named(dpy_, "NORVO stage");
    ASSERT_NE(x, 0u);

    struct Point {
        int x;
        int y;
        bool covered;
    };

    // The covered points are two corners and two spots 3 pixels in from an edge. The open ones, at
    // 50,50 and further in, show that the frame is thin and the middle is free.
    auto const frame = {Point{0, 0, true},   Point{1919, 1079, true}, Point{960, 3, true},
                        Point{3, 540, true}, Point{960, 540, false},  Point{150, 130, false},
                        Point{50, 50, false}};
    for (auto p : frame) {
        EXPECT_EQ(shape_holds(dpy_, x, ShapeBounding, p.x, p.y), p.covered) << p.x << "," << p.y;
    }
    (*window)->set_click_through(false);
    pump(2);
    // Taking clicks changes the input shape and must not fill in the bounding shape.
    EXPECT_FALSE(shape_holds(dpy_, x, ShapeBounding, 960, 540)) << "a ready page too";

    // A compositing manager takes the screen's selection: the whole window shows again.
    ::Window const manager =
        XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    Atom const selection = XInternAtom(dpy_, "_NET_WM_CM_S0", False);
    XSetSelectionOwner(dpy_, selection, manager, CurrentTime);
    XSync(dpy_, False);
    // Polls for up to 6000 rounds of at least 10 ms, about a minute, and stops as soon as the
    // shape changes, so a slow machine passes and a fast one does not wait.
    for (int i = 0; i < 6000 && !shape_holds(dpy_, x, ShapeBounding, 960, 540); ++i) {
        pump(1);
    }
    EXPECT_TRUE(shape_holds(dpy_, x, ShapeBounding, 960, 540));
    // Destroying the owner window makes the server drop the selection, which is how a compositing
    // manager's exit looks to other clients.
    XDestroyWindow(dpy_, manager);
    XSync(dpy_, False);
    for (int i = 0; i < 6000 && shape_holds(dpy_, x, ShapeBounding, 960, 540); ++i) {
        pump(1);
    }
    EXPECT_FALSE(shape_holds(dpy_, x, ShapeBounding, 960, 540)) << "and the frame once it goes";
    window->reset();
    pump();
}

TEST_F(GtkToolkitTest, TheStopKeyAndEscapeReachTheHandlerOnlyWhileGrabbed) {
    int presses = 0;
    auto keys = toolkit_->make_keys([&] { ++presses; });
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE((*keys)->register_stop());

    // Sends the events through XTest, so the server treats them as real input and its key grabs
    // apply. The held keys go down first and are released at the end, since a modifier left down
    // would alter the next press.
    auto press = [&](std::initializer_list<KeySym> held, KeySym key) {
        for (auto k : held) {
            XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), True, CurrentTime);
        }
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, key), True, CurrentTime);
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, key), False, CurrentTime);
        for (auto k : held) {
            XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), False, CurrentTime);
        }
        XSync(dpy_, False);
        pump();
    };
    press({}, XK_Escape);
    EXPECT_EQ(presses, 0) << "Escape is off until switched on";
    press({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_period);
    EXPECT_EQ(presses, 1) << "a press counts, its release does not";
    ASSERT_TRUE((*keys)->set_escape(true));
    press({}, XK_Escape);
    EXPECT_EQ(presses, 2);
    ASSERT_TRUE((*keys)->set_escape(false));
    (*keys)->unregister_stop();
    // Both keys are released by now, so the count must stay at 2.
    press({}, XK_Escape);
    press({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_period);
    EXPECT_EQ(presses, 2);
}

TEST_F(GtkToolkitTest, AStopKeyHeldByAnotherClientIsRefusedByName) {
    auto const code = XKeysymToKeycode(dpy_, XK_period);
    // X lets one client at a time grab a given key and modifier combination on a window, so the
    // toolkit's own grab must now fail. The sync makes sure this grab is in place first.
    XGrabKey(dpy_, code, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(dpy_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    auto keys = toolkit_->make_keys([] {});
    ASSERT_TRUE(keys);
    auto registered = (*keys)->register_stop();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(),
              "Control+Alt+Super+period is already taken by another application");
    XUngrabKey(dpy_, code, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
    // Uses the same keys object, so a refusal must not leave it unable to try again.
    EXPECT_TRUE((*keys)->register_stop()) << "free again, it registers";
}

TEST_F(GtkToolkitTest, HidesAndShowsThePointer) {
    EXPECT_TRUE(toolkit_->hide_pointer());
    toolkit_->show_pointer();
    // A request on a missing window raises an X error, which GDK treats as fatal by default, so
    // the toolkit has to contain it and return false.
    EXPECT_FALSE(toolkit_->activate(0x7fffffff)) << "a window that is gone is skipped";
}

}  // namespace
}  // namespace norvo_app_stage

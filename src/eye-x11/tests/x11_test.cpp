/*
 * Drives the X11 backend against live X servers and checks what it reports as well as what reaches
 * the server and its windows. Most tests share one display; those that need a server to vanish,
 * restart, lack an extension or have another screen size start their own. A plain window on a
 * separate connection serves as the target and logs its input as texts, and small helpers ask the
 * server over fresh connections which keys and buttons are down and where the pointer is. The
 * session state is a fixture member that the backend reads through a callback, so a test can lock
 * the session under a running backend. Because the display is shared, server-wide changes are
 * undone within the test, and the teardown waits until no input is held.
 */
#include "eye-x11/x11.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "computer/helper_client.hpp"
#include "eye-macos/host.hpp"
#include "eye-x11/tests/support/desk.hpp"
#include "eye-x11/x11_link.hpp"
#include "eye-x11/xlib.hpp"

namespace {

namespace x11 = norvo_eye_x11;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;
using norvo_platform::WindowSession;
using norvo_tools::ErrorCode;
using Texts = std::vector<std::string>;

// Used directly as a window's background pixel, which on a TrueColor screen with the usual masks
// is 0xRRGGBB. `patch` below holds the same colour as bytes, so the two must change together.
constexpr unsigned long patch_rgb = 0x2a7fd4;

// Xlib's own names; Unicode keysyms by hand, since Xlib allocates those names anew each time.
std::string name_of(KeySym sym) {
    // A Unicode keysym is 0x1000000 plus the code point: 0x1002713 less 0x1000000 is 0x2713, which
    // prints as "U2713". The upper bound matches the last code point, 0x10ffff, so at most seven
    // characters go into the buffer.
    if (sym >= 0x1000000 && sym <= 0x110ffff) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U%04lX", sym - 0x1000000);
        return buf;
    }
    // The string belongs to Xlib and is not freed. A keysym without a name gives null, which
    // becomes "?" so that the log still shows an event.
    char const* name = XKeysymToString(sym);
    return name != nullptr ? name : "?";
}

// A plain window of the test's own on a connection of its own: one colour, a class, a title and
// a pid, and a log of the input it receives.
class Plain {
public:
    // Creates the window without mapping it. A test that wants it visible calls show(); some leave
    // it unmapped on purpose, to see how the backend treats such a window.
    Plain(std::string const& display, int x, int y, int w, int h, bool override_redirect = false,
          bool input_only = false) {
        dpy = XOpenDisplay(display.c_str());
        EXPECT_NE(dpy, nullptr);
        XSetWindowAttributes a{};
        a.background_pixel = patch_rgb;
        a.override_redirect = override_redirect ? 1 : 0;
        // StructureNotifyMask brings the MapNotify that show() waits for; the key and button masks
        // bring the input that describe() turns into texts.
        a.event_mask = StructureNotifyMask | ExposureMask | KeyPressMask | KeyReleaseMask |
                       ButtonPressMask | ButtonReleaseMask;
        unsigned long mask = CWEventMask | CWOverrideRedirect;
        // An InputOnly window has no background, and the server answers a background pixel for one
        // with a BadMatch error, so the attribute is left out of the mask.
        if (!input_only) {
            mask |= CWBackPixel;
        }
        win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, CopyFromParent,
                            input_only ? InputOnly : InputOutput, CopyFromParent, mask, &a);
        // The first string is the instance name, the second the class. The window list tests
        // expect "PlainApp" as the app, so it is the class part that counts. The casts are needed
        // because the struct's fields are not const.
        XClassHint hint{const_cast<char*>("plain"), const_cast<char*>("PlainApp")};
        XSetClassHint(dpy, win, &hint);
        std::string title = "Plain ✓";
        // With format 8 the length counts bytes, not characters: "Plain ✓" is 9, six for "Plain "
        // and three for the tick.
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", 0),
                        XInternAtom(dpy, "UTF8_STRING", 0), 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(title.data()),
                        static_cast<int>(title.size()));
        // Xlib takes format 32 data as an array of long, even where a long has 64 bits. A pid_t
        // here would make it read past the variable.
        long pid = ::getpid();
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", 0), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(&pid), 1);
    }

    ~Plain() {
        if (dpy != nullptr) {
            XDestroyWindow(dpy, win);
            XCloseDisplay(dpy);
        }
    }

    // Returns once the window's MapNotify was read, or after the five seconds of events_until().
    // Reading it also takes it out of the queue, so the logs that follow start with input and not
    // with "mapped".
    void show() {
        XMapRaised(dpy, win);
        XSync(dpy, 0);
        (void)events_until([](Texts const& seen) {
            return std::find(seen.begin(), seen.end(), "mapped") != seen.end();
        });
    }

    // The server refuses the focus to a window that is not viewable, so show() has to come first.
    void focus() {
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, 0);
    }

    // Input events as texts ("press a +ctrl", "release Prior", "button 5 press"), until `done`
    // says so or five seconds pass.
    Texts events_until(std::function<bool(Texts const&)> const& done) {
        // `done` is asked before the first event and again after each one, so reading stops at the
        // very event that satisfies it. On a timeout the texts seen so far are returned, and the
        // caller's comparison then shows what did arrive.
        Texts seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
            // Events Xlib has already read sit in its own queue and would not wake poll(), so the
            // socket is waited on only when that queue is empty. The 20 ms slices let the deadline
            // be checked.
            if (XPending(dpy) == 0) {
                pollfd p{ConnectionNumber(dpy), POLLIN, 0};
                ::poll(&p, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            // Events that describe() has no text for are taken from the queue but not counted.
            if (auto text = describe(ev)) {
                seen.push_back(*text);
            }
        }
        return seen;
    }

    // Takes just `count` described events and leaves later ones queued. That lets a test check one
    // action after another: events(4) for a key with Control, then events(2) for the next key.
    Texts events(std::size_t count) {
        return events_until([count](Texts const& seen) { return seen.size() >= count; });
    }

    // Asks for the clipboard's text; its answer comes as a "pasted ..." event.
    void ask_clipboard(Time time) {
        // The owner's answer is stored in the NORVO_PASTE property of this window, from where
        // read_pasted() fetches it when the SelectionNotify comes. The flush sends the request at
        // once instead of leaving it in Xlib's buffer.
        XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", 0), XInternAtom(dpy, "UTF8_STRING", 0),
                          XInternAtom(dpy, "NORVO_PASTE", 0), win, time);
        XFlush(dpy);
    }

    Display* dpy = nullptr;
    Window win = 0;

private:
    // Does more than name the event: a mapping change renews the key map that later key events are
    // looked up in, and Ctrl+V asks for the clipboard, as an application that pastes would.
    std::optional<std::string> describe(XEvent& ev) {
        switch (ev.type) {
            case MapNotify:
                return "mapped";
            case MappingNotify:
                // Xlib caches the keyboard map. Without this call a key that was given a new
                // character would still be looked up under its old one.
                XRefreshKeyboardMapping(&ev.xmapping);
                return std::nullopt;
            case 2:  // KeyPress
            case 3: {
                // Index 0 is the unshifted column, so Shift never changes the name and shows only
                // as a suffix: Shift with A is logged as "press a +shift".
                KeySym sym = XLookupKeysym(&ev.xkey, 0);
                std::string text = std::string(ev.type == 2 ? "press " : "release ") + name_of(sym);
                // The state holds the modifiers from before the event. The press of Control
                // therefore has no suffix, while its release reads "release Control_L +ctrl".
                if ((ev.xkey.state & ControlMask) != 0) {
                    text += " +ctrl";
                }
                if ((ev.xkey.state & ShiftMask) != 0) {
                    text += " +shift";
                }
                // Latin letters have their character code as keysym, so 'v' compares directly. The
                // request carries the key event's own time, and it is made on the press only, so
                // one Ctrl+V asks once.
                if (ev.type == 2 && sym == 'v' && (ev.xkey.state & ControlMask) != 0) {
                    ask_clipboard(ev.xkey.time);
                }
                return text;
            }
            case ButtonPress:
            case ButtonRelease:
                return "button " + std::to_string(ev.xbutton.button) +
                       (ev.type == ButtonPress ? " press" : " release");
            case SelectionNotify:
                return "pasted " + read_pasted(ev.xselection);
            default:
                return std::nullopt;
        }
    }

    std::string read_pasted(XSelectionEvent const& ev) {
        // No property means that the conversion failed, for instance because nobody owns the
        // clipboard; the log then reads "pasted nothing".
        if (ev.property == 0) {
            return "nothing";
        }
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string out;
        // The length is in units of four bytes, so up to 262144 bytes are read. The 1 after it
        // deletes the property once it is read, leaving the name free for the next paste. The text
        // is UTF-8 with format 8, so `count` is its length in bytes. Xlib allocates `data`, which
        // is why it is freed.
        if (XGetWindowProperty(dpy, win, ev.property, 0, 1 << 16, 1, AnyPropertyType, &type,
                               &format, &count, &after, &data) == 0 &&
            data != nullptr) {
            out.assign(reinterpret_cast<char const*>(data), count);
            XFree(data);
        }
        return out;
    }
};

// Looks only at the newest text. As events_until() asks after each event, reading ends right at
// `last`, wherever it comes in the log. The name is captured by value so that the function can
// outlive the argument.
std::function<bool(Texts const&)> until_seen(std::string last) {
    return [last](Texts const& seen) { return !seen.empty() && seen.back() == last; };
}

// Whether the server has any key or button down, through a connection of its own.
struct Held {
    bool keys = false;
    bool buttons = false;
};

// Reads the server's own state and not what the backend believes it pressed. A display that does
// not open gives the default answer, with both fields false.
Held held(std::string const& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    Held h;
    if (dpy == nullptr) {
        return h;
    }
    // The server fills 32 bytes with one bit for each of 256 key codes: code 50 is bit 2 of byte
    // 6. Any byte other than zero means that a key is down.
    char keys[32];
    XQueryKeymap(dpy, keys);
    h.keys = std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // The mask also carries modifiers such as Shift, so the button bits are picked out; a held
    // Shift alone does not count as a button.
    h.buttons = (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
    XCloseDisplay(dpy);
    return h;
}

// Waits (at most thirty seconds) for the server to hold nothing down.
Held released(std::string const& display) {
    // Returns at the first reading with nothing held. After 1500 rounds of 20 ms it returns the
    // last reading instead, so the caller has to check the fields.
    Held h = held(display);
    for (int i = 0; i < 1500 && (h.keys || h.buttons); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h = held(display);
    }
    return h;
}

class Accessible final : public x11::Accessibility {
public:
    bool answers() override { return true; }

    backend::Outcome<backend::Tree> tree(std::optional<std::uint64_t>, std::uint32_t,
                                         std::uint32_t) override {
        return backend::Tree{.window = 7, .text = "tree", .elements = 1};
    }

    backend::Outcome<backend::ScreenPoint> element_center(std::string const&) override {
        return backend::ScreenPoint{1, 2};
    }

    backend::Outcome<std::optional<std::string>> app_of(std::string const&) override {
        return std::optional<std::string>("app");
    }

    backend::Outcome<void> ui_act(std::string const&, tc::UiAction,
                                  std::optional<std::string>) override {
        return {};
    }
};

// Tests create their backend inside the test body, through make(), so that options can be changed
// first and the backend is gone before TearDown() looks at the server.
class X11 : public ::testing::Test {
protected:
    void SetUp() override {
        NORVO_NEED_DESK();
        display = norvo_eye_x11::testing::desk()->display;
    }

    // Whatever a test pressed is let go once its backends are gone.
    void TearDown() override {
        // `display` is still empty when SetUp() ended before setting it; there is then no server
        // to ask.
        if (!display.empty()) {
            auto h = released(display);
            EXPECT_FALSE(h.keys || h.buttons) << "input left held";
        }
    }

    x11::Options options() {
        x11::Options o;
        o.display = display;
        // Captures the fixture and not the value, so assigning `session` in a test changes what an
        // existing backend is told the next time it asks.
        o.session = [this] { return session; };
        o.accessibility = x11::no_accessibility();
        return o;
    }

    // A failure is recorded here and null returned, since a function with a return value cannot
    // use ASSERT. Callers check the result before they use it.
    backend::BackendPtr make(x11::Options o) {
        auto made = x11::make_backend(std::move(o));
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }

    backend::BackendPtr make() { return make(options()); }

    // Gives 0 when the probe fails or lists no display.
    std::uint32_t display_id(backend::Backend& b) {
        auto probe = b.probe();
        return probe && !probe->displays.empty() ? probe->displays[0].id : 0;
    }

    std::string display;
    WindowSession session = WindowSession::active;
};

// Rows follow each other without padding, four bytes a pixel, with red, green and blue first. In a
// frame 1920 wide, (300, 270) starts at (270 * 1920 + 300) * 4 = 2074800. The coordinates are the
// frame's own, so for a window capture (0, 0) is the window's corner.
std::array<unsigned, 3> rgb_at(backend::CaptureFrame const& f, unsigned x, unsigned y) {
    auto const* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
    return {static_cast<unsigned>(p[0]), static_cast<unsigned>(p[1]), static_cast<unsigned>(p[2])};
}

// The bytes of patch_rgb in the order in which rgb_at() returns them.
constexpr std::array<unsigned, 3> patch = {0x2a, 0x7f, 0xd4};

TEST_F(X11, TheGateNamesWhatIsMissing) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string why;
    };

    std::vector<Case> cases = {
        {{}, "DISPLAY is not set"},
        {{{"DISPLAY", ""}}, "DISPLAY is not set"},
        {{{"DISPLAY", display}, {"WAYLAND_DISPLAY", "wayland-0"}}, "this is a Wayland session"},
        {{{"DISPLAY", display}, {"XDG_SESSION_TYPE", "wayland"}}, "this is a Wayland session"},
        {{{"DISPLAY", ":999"}}, "cannot open display :999"},
    };
    // The variables are handed in through a lookup function, so the process's own environment
    // plays no part. An absent name gives no value and an empty one gives an empty string; for
    // DISPLAY both must lead to the same refusal.
    for (auto const& c : cases) {
        x11::Options o;
        o.environment = [&](char const* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        auto made = x11::make_backend(o);
        ASSERT_FALSE(made) << c.why;
        EXPECT_EQ(made.error().message, "computer use needs an X11 session: " + c.why);
    }
    // The counterpart to the refusals: with DISPLAY alone set and every other name absent, the
    // backend is made.
    x11::Options o;
    o.environment = [&](char const* name) -> std::optional<std::string> {
        return std::string_view(name) == "DISPLAY" ? std::optional(display) : std::nullopt;
    };
    EXPECT_TRUE(x11::make_backend(o));
}

// A global, because an Xlib error handler is a plain function that gets no context of the
// caller's.
int others_errors = 0;

// Xlib ignores the returned value. What matters is that the handler returns at all, as the default
// one ends the process.
int count_error(Display*, XErrorEvent*) {
    ++others_errors;
    return 0;
}

TEST_F(X11, ErrorsOfOtherConnectionsGoToTheHandlerThatWasThere) {
    // Installed before the backend is made, so that it is the handler the backend finds in place.
    auto before = XSetErrorHandler(count_error);
    others_errors = 0;
    auto b = make();
    ASSERT_TRUE(b);
    // Ours are caught quietly...
    auto gone = b->capture(backend::WindowTarget{0x7ffffff}, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(others_errors, 0);
    // ...another connection's reach its own handler.
    Display* other = XOpenDisplay(display.c_str());
    ASSERT_NE(other, nullptr);
    // Xlib only queues this request. The BadWindow error comes back while XSync waits for the
    // server, so the count may be read only after it.
    XDestroyWindow(other, 0x7ffffff);
    XSync(other, 0);
    EXPECT_EQ(others_errors, 1);
    XCloseDisplay(other);
    // The handler applies to the whole process, so the earlier one is put back for the tests that
    // follow.
    XSetErrorHandler(before);
}

// A toolkit's thread that grabs the server and then sets the error handler, as GDK does, takes
// Xlib's global lock, which an open under way would hold until the grabbed server answered it.
TEST_F(X11, AConnectionOpensOnceAnotherThreadsGrabOfTheServerEnds) {
    using namespace std::chrono_literals;

    struct Case {
        char const* how;
        std::function<void(Display*)> end;
        bool closes;  // the end closes the grabbing connection
    };

    std::vector<Case> const cases = {
        {"ungrabbed", [](Display* d) { XUngrabServer(d); }, false},
        {"closed while grabbed", [](Display* d) { XCloseDisplay(d); }, true},
    };
    // Each round grabs the server, starts an open on another thread, sets the error handler during
    // the grab, and only then ends the grab and expects the open to succeed.
    for (auto const& c : cases) {
        Display* toolkit = XOpenDisplay(display.c_str());
        ASSERT_NE(toolkit, nullptr);
        // While one connection holds the grab, the server answers no other, so a new one cannot
        // finish opening. The sync makes sure that the grab is in force before the other thread
        // starts.
        XGrabServer(toolkit);
        XSync(toolkit, 0);
        auto opened =
            std::async(std::launch::async, [this] { return x11::Link::open(display).has_value(); });
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        // Waits for the open to be counted as held, and stops as well if it finished or a minute
        // passed. The 1 ms wait on the future also paces the loop.
        while (x11::opens_held() == 0 && opened.wait_for(1ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_EQ(x11::opens_held(), 1u) << c.how;
        // XSetErrorHandler needs Xlib's global lock. It runs on a thread of its own so that its
        // time can be limited while the grab still lasts.
        auto handler = std::async(std::launch::async, [] {
            auto before = XSetErrorHandler(count_error);
            XSetErrorHandler(before);
        });
        EXPECT_EQ(handler.wait_for(60s), std::future_status::ready)
            << c.how << ": setting the error handler waited for the open";
        // Has to come after the handler check: once the grab is over the open can complete, and a
        // lock held by it would no longer be noticed.
        c.end(toolkit);
        ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << c.how;
        EXPECT_TRUE(opened.get()) << c.how;
        EXPECT_EQ(x11::opens_held(), 0u);
        // Closing a connection frees it, so the case that ended the grab by closing must not close
        // it a second time.
        if (!c.closes) {
            XCloseDisplay(toolkit);
        }
    }
}

// Two servers, each started with one extension switched off. XTEST is required, so the backend is
// refused with the display's name in the message; shared memory is not, so captures must give the
// same pixels without it.
TEST_F(X11, AServerWithoutXtestIsRefusedAndOneWithoutSharedMemoryStillCaptures) {
    auto plain = norvo_eye_x11::testing::ExtraServer::start({"-extension", "XTEST"});
    ASSERT_TRUE(plain);
    auto o = options();
    o.display = plain->display();
    auto made = x11::make_backend(o);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "computer use needs an X11 session: the X server on " +
                                        plain->display() + " has no XTEST extension");

    auto no_shm = norvo_eye_x11::testing::ExtraServer::start({"-extension", "MIT-SHM"});
    ASSERT_TRUE(no_shm);
    o.display = no_shm->display();
    {
        Plain w(no_shm->display(), 10, 20, 100, 50);
        w.show();
        auto b = make(o);
        ASSERT_TRUE(b);
        auto frame = b->capture(backend::DisplayTarget{display_id(*b)}, false);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->width, 640u);
        EXPECT_EQ(frame->pixels.size(), 640u * 480 * 4);
        // The window covers x from 10 to 109 and y from 20 to 69 of the screen, so (50, 40) lies
        // inside it.
        EXPECT_EQ(rgb_at(*frame, 50, 40), patch);
        auto own = b->capture(backend::WindowTarget{w.win}, false);
        ASSERT_TRUE(own) << own.error().message;
        EXPECT_EQ(own->width, 100u);
        // In the window's own frame, 100 by 50, this is the last pixel.
        EXPECT_EQ(rgb_at(*own, 99, 49), patch);
    }
}

// Ends the backend on a thread of its own; false when that did not return within a minute (the
// thread is then left behind).
bool ends(backend::BackendPtr b) {
    // The flag is shared because the detached thread may still be running, and may still set it,
    // after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([b = std::move(b), done]() mutable {
        // The thread owns the pointer, so the backend ends here and not in the caller. The flag is
        // set only after the destructor has returned.
        b.reset();
        done->store(true);
    }).detach();
    // 6000 rounds of 10 ms make the minute.
    for (int i = 0; i < 6000 && !done->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done->load();
}

TEST_F(X11, AServerGoneFailsTheProbeLeavesInputUndispatchedAndTheBackendEnds) {
    auto server = norvo_eye_x11::testing::ExtraServer::start_from(700);
    ASSERT_TRUE(server);
    auto o = options();
    o.display = server->display();
    auto b = make(o);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->probe());
    EXPECT_EQ(b->probe()->displays.size(), 1u);
    ASSERT_TRUE(b->pointer_move({1, 1}));
    // The server ends while the backend still has its connections; every call from here on meets a
    // server that is gone.
    server.reset();

    // Input comes from a connection's thread; the loss is met there, not where the backend ends.
    std::thread([&] {
        auto moved = b->pointer_button(tc::Button::left, false, {1, 1});
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, ErrorCode::not_dispatched);
        EXPECT_EQ(moved.error().message,
                  "could not send the mouse button event: the X server is gone");
    }).join();
    // The second round repeats the calls when the loss has already been met, and must get the same
    // answers as the first.
    for (int i = 0; i < 2; ++i) {
        auto probe = b->probe();
        ASSERT_FALSE(probe) << "a probe of a lost server has no displays to tell";
        EXPECT_EQ(probe.error().code, ErrorCode::failed);
        EXPECT_TRUE(probe.error().message.starts_with("the X server does not answer: "))
            << probe.error().message;
        // The window list turns out empty and is not an error, whereas the probe and the capture
        // fail.
        EXPECT_TRUE(b->windows()->empty());
        EXPECT_FALSE(b->capture(backend::DisplayTarget{1}, false));
    }
    auto moved = b->pointer_move({1, 1});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ErrorCode::not_dispatched) << moved.error().message;
    EXPECT_FALSE(b->key("a", {}, true));
    // It has to return even though there is no server left to send releases to.
    b->release_all();
    EXPECT_TRUE(ends(std::move(b))) << "the backend of a lost server hangs when it ends";
}

// Asks the server itself for the position in root coordinates. No value means that the display did
// not open, which then compares unequal to any point.
std::optional<std::pair<int, int>> pointer_at(std::string const& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) {
        return std::nullopt;
    }
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return std::pair{x, y};
}

TEST_F(X11, InputAndTheProbeComeBackWhenTheServerRestarts) {
    auto server = norvo_eye_x11::testing::ExtraServer::start_from(800);
    ASSERT_TRUE(server);
    // Copied before the server is dropped, because the next one has to be started on this same
    // display for the backend to find it.
    auto const number = server->display();
    auto o = options();
    o.display = number;
    auto b = make(o);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->pointer_move({10, 10}));
    ASSERT_TRUE(b->probe());
    server.reset();
    server = norvo_eye_x11::testing::ExtraServer::start({number});
    ASSERT_TRUE(server) << "Xvfb did not start again on " << number;
    // On another display the checks below would look at a server that the backend was never told
    // about.
    ASSERT_EQ(server->display(), number);
    // The backend is the one made before the restart. Nothing tells it of the new server, so these
    // calls show that it connects again by itself.
    auto probe = b->probe();
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->displays.size(), 1u);
    auto moved = b->pointer_move({20, 30});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(pointer_at(number), (std::pair{20, 30}));
    // The new server's keyboard: a key it has and a character it lacks.
    auto pressed = b->key("a", {}, true);
    ASSERT_TRUE(pressed) << pressed.error().message;
    ASSERT_TRUE(b->key("a", {}, false));
    auto typed = b->type_text("\u00e9", tc::TypeMethod::keys);
    EXPECT_TRUE(typed) << typed.error().message;
    EXPECT_TRUE(b->capture(backend::DisplayTarget{probe->displays[0].id}, false));
    EXPECT_FALSE(held(number).keys);
    EXPECT_TRUE(ends(std::move(b)));
}

TEST_F(X11, APointOffEveryDisplayIsRefusedBeforeAnyEvent) {
    auto b = make();
    ASSERT_TRUE(b);
    // Puts the pointer at a known place. Each refused action must leave it at (100, 200), which
    // shows that nothing was sent.
    ASSERT_TRUE(b->pointer_move({100, 200}));
    // X carries 16 bits: 66036,65836 would land on 500,300.
    for (auto at : {backend::ScreenPoint{66036, 65836}, backend::ScreenPoint{1e12, 1e12},
                    backend::ScreenPoint{-1, 0}, backend::ScreenPoint{1920, 0},
                    backend::ScreenPoint{0, 1080}}) {
        auto text = fmt::format(
            "the point ({}, {}) lies outside every display: aim at something on the screen", at.x,
            at.y);
        // The list runs all three actions for the point before the first result is checked. The
        // other points lie one step outside: a 1920 by 1080 screen ends at x 1919 and y 1079.
        for (auto const& done : {b->pointer_move(at), b->pointer_button(tc::Button::left, true, at),
                                 b->scroll(at, 0, 3)}) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().code, ErrorCode::bad_args);
            EXPECT_EQ(done.error().message, text);
        }
        EXPECT_EQ(pointer_at(display), (std::pair{100, 200}));
        EXPECT_FALSE(held(display).buttons);
    }
    // The last pixel of the screen is still inside, so the limit itself is accepted.
    EXPECT_TRUE(b->pointer_move({1919, 1079}));
    EXPECT_EQ(pointer_at(display), (std::pair{1919, 1079}));
}

TEST_F(X11, WithoutAGraphicalSessionTheProbeAndEveryActionSayWhy) {
    auto b = make();
    ASSERT_TRUE(b);
    // No session and one whose state cannot be told are refused alike. The backend stays the same
    // while `session` changes under it.
    for (auto state : {WindowSession::absent, WindowSession::undetermined}) {
        session = state;
        auto probe = b->probe();
        ASSERT_FALSE(probe);
        // Only the beginning is compared, as the message may go on. The refusals below must repeat
        // the probe's full text.
        EXPECT_TRUE(probe.error().message.starts_with(
            "no active graphical session was found: computer use needs this user's own graphical "
            "login session (X11), which logind reports as local, on a seat, active and unlocked"))
            << probe.error().message;
        auto shot = b->capture(backend::DisplayTarget{1}, false);
        ASSERT_FALSE(shot);
        EXPECT_EQ(shot.error().message, probe.error().message);
        for (auto const& refused : {b->pointer_move({1, 1}), b->key("a", {}, true),
                                    b->type_text("x", tc::TypeMethod::keys)}) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, probe.error().message);
        }
    }
    // Another session on the console is a lock, as before.
    session = WindowSession::background;
    // A background session differs from an absent one: the probe succeeds and says locked, while
    // input fails with screen_locked.
    auto probe = b->probe();
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->locked);
    EXPECT_EQ(b->pointer_move({1, 1}).error().code, ErrorCode::screen_locked);
}

TEST_F(X11, AScreenTooBigForAFrameIsRefusedBeforeAnyPixels) {
    // 10000 x 9000 is more pixels than a frame carries; a byte a pixel keeps the server small.
    auto big = norvo_eye_x11::testing::ExtraServer::start({}, "10000x9000x8");
    ASSERT_TRUE(big);
    auto o = options();
    o.display = big->display();
    auto b = make(o);
    ASSERT_TRUE(b);
    auto shot = b->capture(backend::DisplayTarget{display_id(*b)}, false);
    ASSERT_FALSE(shot);
    // At four bytes a pixel this frame would take 360,000,000 bytes. The screen has the wrong
    // pixel layout as well, so getting this code shows that the size is checked first.
    EXPECT_EQ(shot.error().code, ErrorCode::too_large);
    EXPECT_EQ(shot.error().message, "the capture is 10000x9000 px, more than a frame carries");

    // A window small enough for a frame is refused for its pixel layout instead.
    Display* d = XOpenDisplay(big->display().c_str());
    ASSERT_NE(d, nullptr);
    int s = DefaultScreen(d);
    // 50 by 50 passes the size check, so the request gets as far as the check of the 8-bit layout.
    Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, 50, 50, 0, BlackPixel(d, s),
                                   BlackPixel(d, s));
    XMapWindow(d, w);
    XSync(d, 0);
    // Captured before the connection closes, because the server destroys a client's windows when
    // it leaves.
    auto own = b->capture(backend::WindowTarget{w}, false);
    XCloseDisplay(d);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code, ErrorCode::failed);
    EXPECT_EQ(own.error().message,
              "capture failed: the screen is not 32-bit TrueColor (8 bits per pixel)");
}

TEST_F(X11, OneFullHdDisplayCapturedWithThePatchColour) {
    Plain w(display, 100, 120, 400, 300);
    w.show();
    auto b = make();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name(), "x11");
    auto probe = b->probe();
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->displays.size(), 1u);
    auto const& d = probe->displays[0];
    EXPECT_EQ(d.width, 1920u);
    EXPECT_EQ(d.height, 1080u);
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.scale, 1.0);
    EXPECT_TRUE(d.primary);
    EXPECT_FALSE(probe->locked);

    auto frame = b->capture(backend::DisplayTarget{d.id}, false);
    ASSERT_TRUE(frame) << frame.error().message;
    // 1920 * 1080 * 4 bytes.
    EXPECT_EQ(frame->pixels.size(), 8294400u);
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->display, d.id);
    // The window covers x from 100 to 499 and y from 120 to 419, so the first point lies in it and
    // (50, 50) on the background.
    EXPECT_EQ(rgb_at(*frame, 300, 270), patch);
    EXPECT_NE(rgb_at(*frame, 50, 50), patch);

    auto own = b->capture(backend::WindowTarget{w.win}, false);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->width, 400u);
    EXPECT_EQ(own->height, 300u);
    // The origin is in screen coordinates, while the pixels read below count from the window's
    // corner.
    EXPECT_EQ(own->origin_x, 100);
    EXPECT_EQ(own->origin_y, 120);
    EXPECT_EQ(own->display, d.id);
    EXPECT_EQ(rgb_at(*own, 0, 0), patch);
    EXPECT_EQ(rgb_at(*own, 399, 299), patch);
}

TEST_F(X11, EachRandrMonitorIsADisplayNamedByItsAtom) {
    Plain w(display, 1000, 100, 300, 200);
    w.show();
    Display* d = w.dpy;
    Window root = DefaultRootWindow(d);
    Atom right = XInternAtom(d, "NORVO-RIGHT", 0);
    // A monitor with no outputs is just a named rectangle. This one covers the right half of the
    // screen, x from 960 to 1919, and the atom of its name is the id the backend should report.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = right;
    m->primary = 1;
    m->x = 960;
    m->y = 0;
    m->width = 960;
    m->height = 1080;
    m->mwidth = 250;
    m->mheight = 280;
    XRRSetMonitor(d, root, m);
    XFree(m);
    XSync(d, 0);
    auto b = make();
    ASSERT_TRUE(b);
    auto probe = b->probe();
    auto shot = b->capture(backend::DisplayTarget{static_cast<std::uint32_t>(right)}, false);
    // Removed before the results are judged: a failing ASSERT leaves the test, and the shared
    // server would keep the extra monitor for the tests after it.
    XRRDeleteMonitor(d, root, right);
    XSync(d, 0);
    ASSERT_TRUE(probe);
    auto it = std::find_if(probe->displays.begin(), probe->displays.end(),
                           [&](tc::DisplayInfo const& i) { return i.id == right; });
    ASSERT_NE(it, probe->displays.end());
    EXPECT_EQ(it->x, 960);
    EXPECT_EQ(it->width, 960u);
    EXPECT_TRUE(it->primary);
    // Exactly one display may be primary, whatever else the server lists next to the new one.
    EXPECT_EQ(std::count_if(probe->displays.begin(), probe->displays.end(),
                            [](tc::DisplayInfo const& i) { return i.primary; }),
              1);
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->width, 960u);
    EXPECT_EQ(shot->height, 1080u);
    EXPECT_EQ(shot->origin_x, 960);
    EXPECT_EQ(shot->display, right);
    // The window starts at x 1000 on the screen, which is column 40 of a frame that starts at 960.
    // Column 39 must still be background, so an origin wrong by one pixel would show.
    EXPECT_EQ(rgb_at(*shot, 1000 - 960, 100), patch);
    EXPECT_NE(rgb_at(*shot, 1000 - 960 - 1, 100), patch);
}

TEST_F(X11, ThreadsCaptureAndListAtTheSameTime) {
    Plain w(display, 100, 120, 400, 300);
    w.show();
    auto b = make();
    ASSERT_TRUE(b);
    auto id = display_id(*b);
    ASSERT_TRUE(b->pointer_move({1500, 900}));  // away from the patch
    // The threads only count their good rounds, and the total is judged after the joins: four
    // threads with five rounds each make 20.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                bool ok = false;
                // Neighbouring threads do different work in the same round: an even t + i captures
                // the display, an odd one asks for a window that does not exist and lists the
                // rest. One thread's X error must not turn up in another's result.
                if ((t + i) % 2 == 0) {
                    auto f = b->capture(backend::DisplayTarget{id}, t == 0);
                    ok = f && f->pixels.size() == 8294400u && rgb_at(*f, 300, 270) == patch;
                } else {
                    auto gone = b->capture(backend::WindowTarget{0x7ffffff}, false);
                    auto list = b->windows();
                    ok = !gone && gone.error().code == ErrorCode::not_found && list &&
                         !list->empty();
                }
                good += ok ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), 20);
}

TEST_F(X11, AWindowPartlyOffTheScreenIsClippedToIt) {
    Plain w(display, 1800, 1000, 400, 300);
    w.show();
    auto b = make();
    ASSERT_TRUE(b);
    auto own = b->capture(backend::WindowTarget{w.win}, false);
    ASSERT_TRUE(own) << own.error().message;
    // The window would reach x 2200 and y 1300. What is left on the screen is 1920 - 1800 = 120 by
    // 1080 - 1000 = 80, so (119, 79) is the last visible pixel.
    EXPECT_EQ(own->width, 120u);
    EXPECT_EQ(own->height, 80u);
    EXPECT_EQ(own->origin_x, 1800);
    EXPECT_EQ(rgb_at(*own, 119, 79), patch);
}

TEST_F(X11, TheCursorIsDrawnInOnlyWhenAsked) {
    Plain w(display, 100, 100, 400, 300);
    w.show();
    auto b = make();
    ASSERT_TRUE(b);
    // The pointer stands inside the window, at (200, 150) of its frame, so that a drawn cursor
    // falls into the capture.
    ASSERT_TRUE(b->pointer_move({300, 250}));
    auto at = b->cursor();
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, (tc::Point{300, 250}));
    auto plain = b->capture(backend::WindowTarget{w.win}, false);
    auto drawn = b->capture(backend::WindowTarget{w.win}, true);
    ASSERT_TRUE(plain && drawn);
    EXPECT_EQ(plain->pixels.size(), drawn->pixels.size());
    // The same window with the pointer at rest, so the flag is the one thing that differs between
    // the two requests.
    EXPECT_NE(plain->pixels, drawn->pixels);
    // Far from the pointer both are the patch.
    EXPECT_EQ(rgb_at(*drawn, 10, 10), patch);
}

TEST_F(X11, CaptureRefusals) {
    // Never shown, so it exists on the server without being on screen. That has to be told apart
    // from a window that is gone.
    Plain hidden(display, 10, 10, 50, 50);
    auto b = make();
    ASSERT_TRUE(b);

    struct Case {
        backend::CaptureTarget target;
        ErrorCode code;
        std::string message;
    };

    // 4294967296 is 2 to the 32nd, one more than an X id can hold. Cut to 32 bits it would turn
    // into 0, so it must be refused with the full number in the message. 0x7ffffff is the
    // 134217727 of the third message.
    std::vector<Case> cases = {
        {backend::DisplayTarget{12345}, ErrorCode::display_gone,
         "display 12345 is not connected any more"},
        {backend::WindowTarget{4294967296}, ErrorCode::not_found, "window 4294967296 is gone"},
        {backend::WindowTarget{0x7ffffff}, ErrorCode::not_found, "window 134217727 is gone"},
        {backend::WindowTarget{hidden.win}, ErrorCode::not_found,
         "window " + std::to_string(hidden.win) + " is not on screen"},
    };
    for (auto const& c : cases) {
        auto got = b->capture(c.target, false);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().message, c.message);
    }
    // The connection is still good after the errors.
    EXPECT_TRUE(b->capture(backend::DisplayTarget{display_id(*b)}, false));
}

TEST_F(X11, ALockedSessionRefusesCaptureAndInputButStillProbes) {
    auto b = make();
    ASSERT_TRUE(b);
    // Locked after the backend was made, so the state has to be looked up at the time of each call
    // and not just at the start.
    session = WindowSession::locked;
    auto probe = b->probe();
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->locked);
    EXPECT_EQ(probe->displays.size(), 1u);
    // The id comes from another probe, which still lists the display while the session is locked.
    auto shot = b->capture(backend::DisplayTarget{display_id(*b)}, false);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().code, ErrorCode::screen_locked);
    auto moved = b->pointer_move({1, 1});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ErrorCode::screen_locked);
    EXPECT_EQ(b->key("a", {}, true).error().code, ErrorCode::screen_locked);
}

// Five windows, of which three belong in the list: the override-redirect one and the input-only
// one are left out, while the unmapped one is listed with on_screen false.
TEST_F(X11, WindowsListOnlyNormalOnesFrontFirstAndTheFocusedOne) {
    Plain back(display, 50, 60, 300, 200);
    back.show();
    Plain front(display, 400, 300, 200, 100);
    front.show();
    Plain menu(display, 10, 10, 100, 100, true);
    menu.show();
    Plain input_only(display, 10, 10, 100, 100, false, true);
    input_only.show();
    Plain unmapped(display, 700, 700, 30, 40);
    front.focus();
    auto b = make();
    ASSERT_TRUE(b);
    auto list = b->windows();
    ASSERT_TRUE(list);
    // Returns a pointer into the list itself, not a copy, because the comparison further down uses
    // the addresses.
    auto find = [&](Window id) -> tc::WindowInfo const* {
        for (auto const& w : *list) {
            if (w.id == id) {
                return &w;
            }
        }
        return nullptr;
    };
    EXPECT_EQ(find(menu.win), nullptr);
    EXPECT_EQ(find(input_only.win), nullptr);
    auto const* f = find(front.win);
    auto const* k = find(back.win);
    auto const* u = find(unmapped.win);
    ASSERT_TRUE(f && k && u);
    // Both point into the same list, so the lower address is the earlier entry.
    EXPECT_LT(f, k);  // front first
    EXPECT_EQ(f->app, "PlainApp");
    EXPECT_EQ(f->title, "Plain ✓");
    EXPECT_EQ(f->x, 400);
    EXPECT_EQ(f->y, 300);
    EXPECT_EQ(f->w, 200u);
    EXPECT_EQ(f->h, 100u);
    EXPECT_EQ(f->display, display_id(*b));
    EXPECT_TRUE(f->on_screen);
    EXPECT_TRUE(f->focused);
    EXPECT_FALSE(k->focused);
    EXPECT_FALSE(u->on_screen);
    EXPECT_EQ(f->consent, "ask");
    auto probe = b->probe();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frontmost_app, "PlainApp");
}

TEST_F(X11, AWindowManagersStackingAndActiveWindowAreFollowed) {
    Plain a(display, 50, 60, 300, 200);
    a.show();
    Plain b_(display, 400, 300, 200, 100);
    b_.show();
    Plain unmanaged(display, 700, 100, 100, 100);
    unmanaged.show();
    // What a window manager publishes: a is on top, and active.
    Display* d = a.dpy;
    Window root = DefaultRootWindow(d);
    Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", 0);
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", 0);
    // `b_` was shown last and so stands above `a` on the server, but this order says the opposite.
    // The list can begin with `a` only if the published property is followed, and `unmanaged`,
    // which is missing from it, must not appear.
    long order[] = {static_cast<long>(b_.win), static_cast<long>(a.win)};  // bottom first
    XChangeProperty(d, root, stacking, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(order), 2);
    long on = static_cast<long>(a.win);
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(&on), 1);
    XSync(d, 0);
    auto b = make();
    ASSERT_TRUE(b);
    auto list = b->windows();
    auto probe = b->probe();
    // Taken back before the first check on the results, so that a failing ASSERT does not leave
    // the shared server with a stale window order.
    XDeleteProperty(d, root, stacking);
    XDeleteProperty(d, root, active);
    XSync(d, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, a.win);
    EXPECT_TRUE((*list)[0].focused);
    EXPECT_EQ((*list)[1].id, b_.win);
    EXPECT_FALSE((*list)[1].focused);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frontmost_app, "PlainApp");

    // The lower window active: it is the focused one, though another window of its process
    // stands above it.
    long lower = static_cast<long>(b_.win);
    // The stacking is as before and only the active window changes. Both windows carry this
    // process's pid, so finding the focused one by its pid would wrongly pick `a`, which comes
    // first.
    XChangeProperty(d, root, stacking, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(order), 2);
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(&lower), 1);
    XSync(d, 0);
    list = b->windows();
    XDeleteProperty(d, root, stacking);
    XDeleteProperty(d, root, active);
    XSync(d, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].focused);
    EXPECT_TRUE((*list)[1].focused);
}

TEST_F(X11, KeysWheelAndButtonsReachTheWindow) {
    Plain w(display, 100, 100, 400, 300);
    w.show();
    w.focus();
    auto b = make();
    ASSERT_TRUE(b);

    // With a modifier given, the press of the key brings the press of Control before it, and the
    // release brings Control's release after it: four events for two calls.
    ASSERT_TRUE(b->key("a", {tc::Modifier::ctrl}, true));
    ASSERT_TRUE(b->key("a", {tc::Modifier::ctrl}, false));
    EXPECT_EQ(w.events(4), (Texts{"press Control_L", "press a +ctrl", "release a +ctrl",
                                  "release Control_L +ctrl"}));

    ASSERT_TRUE(b->key("page-up", {}, true));
    ASSERT_TRUE(b->key("page-up", {}, false));
    EXPECT_EQ(w.events(2), (Texts{"press Prior", "release Prior"}));

    // Each step down is a press and a release of button 5, so three steps give six events. The
    // point lies inside the window, which is why it receives them.
    ASSERT_TRUE(b->scroll({200, 200}, 0, 3));
    EXPECT_EQ(w.events(6), (Texts{"button 5 press", "button 5 release", "button 5 press",
                                  "button 5 release", "button 5 press", "button 5 release"}));

    ASSERT_TRUE(b->pointer_button(tc::Button::right, true, {150, 150}));
    // The release names another point on purpose; the cursor check below shows that the pointer
    // stays where the press put it.
    ASSERT_TRUE(b->pointer_button(tc::Button::right, false, {0, 0}));
    EXPECT_EQ(w.events(2), (Texts{"button 3 press", "button 3 release"}));
    // The release did not move the pointer.
    EXPECT_EQ(b->cursor(), (tc::Point{150, 150}));

    // This key name is refused as a bad argument.
    auto bad = b->key("fn", {}, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::bad_args);
}

TEST_F(X11, TextTypedByKeysReachesAnApplicationThatReadsItLateAndTheSpareKeysGoBack) {
    Plain w(display, 100, 100, 400, 300);
    w.show();
    w.focus();
    auto b = make();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->type_text("héllo ✓\n", tc::TypeMethod::keys));
    // A busy application comes to its events late, and looks a key of the spare up in the map
    // of the moment it reads it: this one stalls for half a second after the typing ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Reading starts only now, with the key events and mapping changes queued in the order they
    // were sent. Each name is right only if the map was still the matching one when the late
    // reader asked for it.
    auto seen = w.events_until(until_seen("release Return"));
    Texts presses;
    for (auto const& s : seen) {
        if (s.starts_with("press ")) {
            // Drops the six characters of "press ". A held modifier would remain as a suffix and
            // fail the comparison.
            presses.push_back(s.substr(6));
        }
    }
    EXPECT_EQ(presses, (Texts{"h", "eacute", "l", "l", "o", "space", "U2713", "Return"}));
    // Once no character has needed them for a while, no key is left mapped to a character the
    // keyboard lacks.
    auto lent = [&] {
        // Counts the places in the whole key map that hold the tick's keysym, 0x1002713. The map
        // has `per` entries for each key code from `min` to `max`. A map that cannot be read gives
        // -1, which is not zero and so does not pass for "given back".
        int min = 0;
        int max = 0;
        int per = 0;
        XDisplayKeycodes(w.dpy, &min, &max);
        KeySym* syms = XGetKeyboardMapping(w.dpy, static_cast<KeyCode>(min), max - min + 1, &per);
        if (syms == nullptr) {
            return -1;
        }
        auto n = std::count(syms, syms + (max - min + 1) * per, KeySym{0x1002713});
        XFree(syms);
        return static_cast<int>(n);
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The keys go back some time after the typing, so the map is polled for up to thirty seconds
    // and then judged once more.
    while (lent() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(lent(), 0);
}

TEST_F(X11, PasteRestoresASavedClipboardAndLeavesAnEmptyOneEmpty) {
    Plain w(display, 100, 100, 400, 300);
    w.show();
    w.focus();
    auto b = make();
    ASSERT_TRUE(b);
    auto paste = [&](std::string const& text) {
        // The typing runs on a second thread because this one has to serve the window meanwhile:
        // it reads Ctrl+V, asks for the clipboard and receives the text. The last event read is
        // then the "pasted ..." one.
        std::thread typing([&] { EXPECT_TRUE(b->type_text(text, tc::TypeMethod::paste)); });
        auto seen = w.events_until([](Texts const& s) {
            return std::any_of(s.begin(), s.end(),
                               [](auto const& t) { return t.starts_with("pasted"); });
        });
        typing.join();
        return seen.empty() ? std::string() : seen.back();
    };
    auto owner = [&] { return XGetSelectionOwner(w.dpy, XInternAtom(w.dpy, "CLIPBOARD", 0)); };

    // An empty clipboard: the text is pasted and then gone.
    XSetSelectionOwner(w.dpy, XInternAtom(w.dpy, "CLIPBOARD", 0), 0, CurrentTime);
    // The owner was set to none just above; the sync makes the server act on it before the backend
    // looks at the clipboard.
    XSync(w.dpy, 0);
    EXPECT_EQ(paste("héllo"), "pasted héllo");
    EXPECT_EQ(owner(), 0u);

    // A saved text comes back.
    auto run = [&](std::string input) {
        // The text is placed between single quotes for the shell, so it may not contain one
        // itself.
        std::string command = "printf '%s' '" + input + "' | DISPLAY=" + display +
                              " /usr/bin/xclip -selection clipboard";
        ASSERT_EQ(std::system(command.c_str()), 0);
    };
    run("saved");
    // Waits until the server names a clipboard owner, for up to 3000 rounds of 10 ms, so that the
    // paste finds something to save.
    for (int i = 0; i < 3000 && owner() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(paste("wörld"), "pasted wörld");
    // Asks again after the paste has ended. The answer has to be the text from before, not the
    // pasted one.
    w.ask_clipboard(CurrentTime);
    auto back =
        w.events_until([](Texts const& s) { return !s.empty() && s.back().starts_with("pasted"); });
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back(), "pasted saved");
}

TEST_F(X11, AClipboardThatCannotBeSetPressesNothing) {
    norvo_base::testing::TempDir dir;
    // Reads all of its input before it fails, so that the error comes from the exit status and not
    // from a broken pipe.
    auto failing = dir.write("xclip", "#!/bin/sh\ncat > /dev/null\nexit 1\n");
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    Plain w(display, 100, 100, 400, 300);
    w.show();
    w.focus();

    struct Case {
        std::filesystem::path xclip;
        std::string message;
    };

    // Two ways to fail: a program that cannot be started, and one that starts and exits with 1.
    // The messages tell them apart, but both count as not dispatched.
    for (auto const& c : {Case{dir / "absent", "could not start xclip: No such file or directory"},
                          Case{failing, "xclip failed"}}) {
        auto o = options();
        o.xclip = c.xclip;
        auto b = make(o);
        ASSERT_TRUE(b);
        auto pasted = b->type_text("héllo", tc::TypeMethod::auto_);
        ASSERT_FALSE(pasted);
        EXPECT_EQ(pasted.error().code, ErrorCode::not_dispatched);
        EXPECT_EQ(pasted.error().message, c.message);
    }
    // Nothing reached the window: the next event it sees is the next key.
    auto b = make();
    ASSERT_TRUE(b->key("z", {}, true));
    ASSERT_TRUE(b->key("z", {}, false));
    // Events queue up in order, so a key sent by one of the failed pastes would be read here ahead
    // of the z.
    EXPECT_EQ(w.events(1), Texts{"press z"});
}

TEST_F(X11, ProbeAndPromptsFollowTheAccessibilityBus) {
    auto plain = make();
    ASSERT_TRUE(plain);
    auto o = options();
    o.accessibility = std::make_shared<Accessible>();
    auto able = make(o);
    ASSERT_TRUE(able);
    auto p1 = plain->probe();
    auto p2 = able->probe();
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->permissions.screen_capture, "not_needed");
    // The bus that does not answer reads as "unknown" and not as denied. Screen capture needs no
    // permission, so asking for it succeeds even without the bus, while an unknown name such as
    // "camera" is refused with it.
    EXPECT_EQ(p1->permissions.accessibility, "unknown");
    EXPECT_EQ(p2->permissions.accessibility, "granted");
    EXPECT_TRUE(plain->request_permission("screen"));
    EXPECT_FALSE(plain->request_permission("accessibility"));
    EXPECT_TRUE(able->request_permission("accessibility"));
    EXPECT_FALSE(able->request_permission("camera"));
    auto tree = plain->tree(std::nullopt, 12, 400);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().code, ErrorCode::permission_missing);
    EXPECT_EQ(tree.error().message,
              "Accessibility is not available to norvo-helper: this session's AT-SPI bus does not "
              "answer");
    EXPECT_EQ(able->tree(std::nullopt, 12, 400)->text, "tree");
}

TEST_F(X11, OpenRunsTheLauncherWithTheBackendsDisplay) {
    norvo_base::testing::TempDir dir;
    auto script = [&](std::string const& name, std::string const& body) {
        auto path = dir.write(name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    };
    auto log = dir / "log";
    auto o = options();
    // The fake launcher logs its arguments and the DISPLAY it was given. For "Missing" it also
    // fails with a message padded with spaces, which the expected error shows without them.
    o.gtk_launch =
        script("gtk-launch", "echo \"gtk-launch $* on $DISPLAY\" >> " + log.string() +
                                 "\ncase \"$1\" in Missing) echo '  no such app: Missing ' >&2; "
                                 "exit 2;; esac\n");
    o.xdg_open = script("xdg-open", "echo \"xdg-open $* on $DISPLAY\" >> " + log.string() + "\n");
    auto b = make(o);
    ASSERT_TRUE(b);

    struct Case {
        backend::OpenRequest request;
        std::optional<std::string> fails;  // the error message
        std::string ran;
    };

    std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, false}, "open needs an app or a path", ""},
        {{std::nullopt, "-n", false}, "a path may not start with '-'", ""},
        {{"Editor", "-n", false}, "an app or path may not start with '-'", ""},
        {{"-Editor", std::nullopt, false}, "an app or path may not start with '-'", ""},
        {{"org.sample.Editor", "/tmp/a b.txt", true},
         std::nullopt,
         "gtk-launch org.sample.Editor /tmp/a b.txt on " + display},
        {{"Editor", std::nullopt, false}, std::nullopt, "gtk-launch Editor on " + display},
        {{std::nullopt, "/tmp/a.pdf", false}, std::nullopt, "xdg-open /tmp/a.pdf on " + display},
        {{"Missing", std::nullopt, false},
         "open failed: no such app: Missing",
         "gtk-launch Missing on " + display},
    };
    for (auto const& c : cases) {
        // A fresh log for each case, so a request that is refused early must leave no line behind.
        std::filesystem::remove(log);
        auto got = b->open(c.request);
        if (c.fails) {
            ASSERT_FALSE(got) << *c.fails;
            EXPECT_EQ(got.error().message, *c.fails);
            // An empty `ran` means that the request was refused before any launcher ran, hence
            // bad_args. A launcher that ran and failed gives not_found.
            EXPECT_EQ(got.error().code, c.ran.empty() ? ErrorCode::bad_args : ErrorCode::not_found);
        } else {
            EXPECT_TRUE(got) << c.ran;
        }
        std::string ran;
        if (std::filesystem::exists(log)) {
            std::ifstream in(log);
            std::getline(in, ran);
        }
        EXPECT_EQ(ran, c.ran);
    }
    // A launcher that cannot be started at all is the third kind of failure, and its message names
    // only the file, not the folder.
    o.gtk_launch = dir / "absent";
    auto missing = make(o)->open({"Editor", std::nullopt, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::failed);
    EXPECT_EQ(missing.error().message, "could not run absent: No such file or directory");
}

TEST_F(X11, WhatALaunchedAppWritesLaterDoesNotPileUp) {
    norvo_base::testing::TempDir dir;
    // Tells what became of the late write: "written" if the error output still took it, "refused"
    // if it did not.
    auto marker = dir / "marker";
    // The launcher leaves an "app" behind that writes to the error output it inherited.
    auto launcher = dir.write("gtk-launch",
                              "#!/bin/sh\n(sleep 0.3; if echo late >&2; then echo "
                              "written; else echo refused; fi > " +
                                  marker.string() + ".part && mv " + marker.string() + ".part " +
                                  marker.string() + ") &\nexit 0\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    auto o = options();
    o.gtk_launch = launcher;
    auto b = make(o);
    ASSERT_TRUE(b);
    // The launcher exits at once, while the shell it left in the background writes 0.3 seconds
    // later, when this call is normally over.
    ASSERT_TRUE(b->open({"Editor", std::nullopt, false}));
    // The marker appears whole, by a rename.
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(marker);
    std::string said;
    std::getline(in, said);
    // The echo can fail only if nothing holds the reading end of the inherited pipe any more, so
    // late output has nowhere to collect.
    EXPECT_EQ(said, "refused");
}

TEST_F(X11, ReleaseAllLetsGoOfKeysAndButtons) {
    auto b = make();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->key("shift", {}, true));
    // Only the press is sent, so Control and Alt stay down along with x and the Shift from before.
    ASSERT_TRUE(b->key("x", {tc::Modifier::ctrl, tc::Modifier::alt}, true));
    ASSERT_TRUE(b->pointer_button(tc::Button::left, true, {500, 500}));
    // Checked first, because the reading after release_all() would mean nothing if no input had
    // been held.
    auto before = held(display);
    EXPECT_TRUE(before.keys);
    EXPECT_TRUE(before.buttons);
    b->release_all();
    auto after = released(display);
    EXPECT_FALSE(after.keys);
    EXPECT_FALSE(after.buttons);
}

TEST_F(X11, APeerGoneHoldingShiftAndAButtonLeavesNothingHeld) {
    norvo_base::testing::TempDir dir;
    auto host =
        norvo_eye_macos::host::HelperHost::start(dir / "helper.sock", x11::factory(options()));
    ASSERT_TRUE(host) << host.error().text;
    {
        // The client lives only in this block. It presses Shift and a button and never releases
        // them; the end of its connection is what has to do it.
        auto client =
            norvo_computer::helper::HelperClient::connect({.path = (dir / "helper.sock").string()});
        ASSERT_TRUE(client) << client.error().message;
        ASSERT_TRUE((*client)->key("shift", {}, true));
        ASSERT_TRUE((*client)->pointer_button(tc::Button::left, true, {600, 400}));
        auto before = held(display);
        EXPECT_TRUE(before.keys && before.buttons);
    }
    auto after = released(display);
    EXPECT_FALSE(after.keys);
    EXPECT_FALSE(after.buttons);
    (*host)->shutdown();
}

// Returns the set of pressed buttons, not just whether there is one, so that a test can tell whose
// button was let go. Only the first three count, and a display that does not open gives 0.
unsigned button_mask(std::string const& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) {
        return 0;
    }
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
}

TEST_F(X11, AnotherConnectionsEndLetsGoOfItsOwnPressesOnly) {
    norvo_base::testing::TempDir dir;
    auto host =
        norvo_eye_macos::host::HelperHost::start(dir / "helper.sock", x11::factory(options()));
    ASSERT_TRUE(host) << host.error().text;
    auto connect = [&] {
        return norvo_computer::helper::HelperClient::connect(
            {.path = (dir / "helper.sock").string()});
    };
    // Stays connected through the whole test, holding Shift and the left button while other
    // clients come and go.
    auto machine = connect();
    ASSERT_TRUE(machine) << machine.error().message;
    ASSERT_TRUE((*machine)->key("shift", {}, true));
    ASSERT_TRUE((*machine)->pointer_button(tc::Button::left, true, {900, 700}));
    {
        // A probe that only asks, as a status command does.
        auto probe = connect();
        ASSERT_TRUE(probe) << probe.error().message;
        // This client presses nothing, so its end must release nothing.
        ASSERT_TRUE((*probe)->probe());
    }
    {
        auto other = connect();
        ASSERT_TRUE(other) << other.error().message;
        ASSERT_TRUE((*other)->pointer_button(tc::Button::right, true, {901, 700}));
        // Both clients' buttons are down at once, which proves that the first one outlasted the
        // earlier client's end.
        EXPECT_EQ(button_mask(display), unsigned{Button1Mask | Button3Mask});
    }
    // Its end lets go of its own button.
    unsigned mask = button_mask(display);
    // The release follows the disconnect with some delay, so the right button is polled for up to
    // 3000 rounds of 20 ms.
    for (int i = 0; i < 3000 && (mask & Button3Mask) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mask = button_mask(display);
    }
    EXPECT_EQ(mask, unsigned{Button1Mask}) << "the machine's button is let go";
    EXPECT_TRUE(held(display).keys) << "the machine's Shift is let go";
    // The machine's drag goes on.
    EXPECT_TRUE((*machine)->pointer_move({950, 720}));
    // The left button's release still goes through the connection that pressed it. Shift is left
    // held, for the disconnect below to release.
    EXPECT_TRUE((*machine)->pointer_button(tc::Button::left, false, {950, 720}));
    EXPECT_EQ(button_mask(display), 0u);
    machine->reset();
    auto after = released(display);
    EXPECT_FALSE(after.keys);
    (*host)->shutdown();
}

TEST_F(X11, AKilledPeerHoldingInputLeavesNothingHeld) {
    norvo_base::testing::TempDir dir;
    auto host =
        norvo_eye_macos::host::HelperHost::start(dir / "helper.sock", x11::factory(options()));
    ASSERT_TRUE(host) << host.error().text;
    auto client =
        norvo_computer::helper::HelperClient::connect({.path = (dir / "helper.sock").string()});
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE((*client)->key("shift", {}, true));
    ASSERT_TRUE((*client)->pointer_button(tc::Button::middle, true, {700, 300}));
    // A process that shares the connection and only waits; ours lets go of it.
    pid_t pid = ::fork();
    // The fork gives the child a copy of the client's socket. The connection therefore stays open
    // until both processes have closed it.
    ASSERT_GE(pid, 0);
    // The child must not return into the test, so it pauses in an endless loop until it is killed.
    if (pid == 0) {
        for (;;) {
            ::pause();
        }
    }
    // Closes this process's end only. The input must still be held afterwards, since the child
    // keeps the connection alive.
    client->reset();
    auto before = held(display);
    EXPECT_TRUE(before.keys && before.buttons);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The killed child had no chance to say goodbye; the kernel closed its socket. That alone has
    // to make the host let go of Shift and the button.
    auto after = released(display);
    EXPECT_FALSE(after.keys);
    EXPECT_FALSE(after.buttons);
    (*host)->shutdown();
}

}  // namespace

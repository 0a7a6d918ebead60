/*
 * Runs an Xvfb server for a test and acts on it as a user would: keys, clicks and scrolling go in
 * through XTest, and screenshots of the whole root window come out. The constructor starts the
 * server, learns its display number through a pipe and connects; after three failed tries display_
 * stays null. The other methods use the connection without checking it, so a test has to make sure
 * the display is up first. spawn() and wait_status() work as a pair, here and for the app: one
 * puts a child at the head of its own process group, the other waits for it and clears the group
 * away.
 */
#include "app/gtk/tests/support/virtual_display.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace norvo_app::gtk::testing {

namespace fs = std::filesystem;

namespace {

// The result points into `words`, which must outlive it unchanged; execve() needs the null at the
// end.
std::vector<char*> pointers(std::vector<std::string> const& words) {
    std::vector<char*> out;
    for (auto const& w : words) {
        out.push_back(const_cast<char*>(w.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

void save_png(fs::path const& png, std::vector<Rgb> const& pixels) {
    FILE* f = std::fopen(png.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(w);
    png_init_io(w, f);
    int const width = VirtualDisplay::width;
    int const height = VirtualDisplay::height;
    png_set_IHDR(w, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w, info);
    std::vector<unsigned char> row(width * 3);
    // One row buffer serves the whole image, three bytes a pixel: the pixel at x = 2 fills bytes
    // 6, 7 and 8.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto p = at(pixels, x, y);
            row[x * 3] = static_cast<unsigned char>(p.r);
            row[x * 3 + 1] = static_cast<unsigned char>(p.g);
            row[x * 3 + 2] = static_cast<unsigned char>(p.b);
        }
        png_write_row(w, row.data());
    }
    png_write_end(w, nullptr);
    png_destroy_write_struct(&w, &info);
    std::fclose(f);
}

}  // namespace

// Returns the child's pid, or -1 when the fork fails. A program that cannot be executed shows up
// later as exit status 127. Both output files are emptied at each start.
pid_t spawn(std::vector<std::string> const& argv, std::vector<std::string> const& env,
            fs::path const& out, fs::path const& err, int keep_fd) {
    // Everything the child needs is made before the fork: it must not allocate.
    auto a = pointers(argv);
    auto e = pointers(env);
    std::string out_path = out.string();
    std::string err_path = err.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int x = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(x, 2);
        // Clears close-on-exec in the child alone, so the parent's copy of the descriptor still
        // does not leak into other programs.
        if (keep_fd >= 0) {
            ::fcntl(keep_fd, F_SETFD, 0);
        }
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    if (pid > 0) {
        // Also here: the group must exist before anyone signals it.
        ::setpgid(pid, pid);
    }
    return pid;
}

int wait_status(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid taken until the waitpid()
    // below.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    // The leader is not reaped yet, so its group id still names this group alone.
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

VirtualDisplay::VirtualDisplay(fs::path const& dir) {
    // Servers starting side by side can race on the keyboard map one of them is compiling; one
    // that loses ends before it names its display and is started again.
    for (int attempt = 0; attempt < 3 && display_ == nullptr; ++attempt) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The server picks a free number itself and writes it to the pipe. The screen must cover
        // width by height, the rectangle shot() reads, since X refuses one that reaches outside.
        // The black root from -br lets tests tell a window from the empty screen.
        pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      "1600x1000x24", "-nolisten", "tcp", "-br", "-noreset"},
                     {}, dir / "xvfb.out", dir / "xvfb.err", fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        // The parent has closed its own write end, so a server that dies early brings end of file
        // here instead of a read that never returns.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            wait_status(std::exchange(pid_, -1));
            continue;
        }
        // "99\n" from the server becomes ":99".
        name_ = ":" + number;
        display_ = XOpenDisplay(name_.c_str());
        if (display_ == nullptr) {
            ::kill(pid_, SIGTERM);
            wait_status(std::exchange(pid_, -1));
        }
    }
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::stop() {
    // The connection goes first, because Xlib ends the whole process by default when its server
    // disappears. Resetting both members makes a second call, such as the destructor's after an
    // explicit stop(), do nothing.
    if (display_) {
        XCloseDisplay(static_cast<Display*>(display_));
        display_ = nullptr;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_status(std::exchange(pid_, -1));
    }
}

namespace {

/// The top-level windows titled `title`.
std::vector<Window> titled(Display* d, std::string const& title) {
    // Looks only at the root's direct children. A window manager that puts windows inside frames
    // of its own would move them a level down, out of this search.
    Window root = DefaultRootWindow(d);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) {
        return out;
    }
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (title == name) {
                out.push_back(children[i]);
            }
            XFree(name);
        }
    }
    if (children) {
        XFree(children);
    }
    return out;
}

}  // namespace

bool VirtualDisplay::close_window(std::string const& title) {
    auto* d = static_cast<Display*>(display_);
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    auto const windows = titled(d, title);
    // The request a window manager sends for its close button: the program may still refuse or
    // ask. The result therefore says that a window with the title was there, not that it closed.
    for (auto w : windows) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(del);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
    }
    // Without a flush the events could stay in Xlib's buffer, as nothing here waits for an answer.
    XFlush(d);
    return !windows.empty();
}

bool VirtualDisplay::has_window(std::string const& title) {
    auto* d = static_cast<Display*>(display_);
    XSync(d, False);
    for (auto w : titled(d, title)) {
        XWindowAttributes a{};
        // A hidden window keeps its title and its place in the tree, so the map state decides.
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
            return true;
        }
    }
    return false;
}

void VirtualDisplay::press_stop_key() {
    auto* d = static_cast<Display*>(display_);
    KeySym const held[] = {XK_Control_L, XK_Alt_L, XK_Super_L};
    // The modifiers go down before the period key and come up after it, or the program would not
    // see the combination. One left down would alter all later typing.
    for (auto k : held) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    }
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_period), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_period), False, CurrentTime);
    for (auto k : held) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
    }
    XSync(d, False);
}

void VirtualDisplay::type_text(std::string const& text, bool enter) {
    auto* d = static_cast<Display*>(display_);
    // XTest presses physical keys, not characters, so a capital needs Shift around it: 'C' is the
    // key XK_a + 2 with Shift held.
    auto press = [&](KeySym k, bool shifted) {
        KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        if (shifted) {
            XTestFakeKeyEvent(d, shift, True, CurrentTime);
        }
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
        if (shifted) {
            XTestFakeKeyEvent(d, shift, False, CurrentTime);
        }
        XSync(d, False);
    };
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            press(XK_a + (c - 'a'), false);
        } else if (c >= 'A' && c <= 'Z') {
            press(XK_a + (c - 'A'), true);
        } else if (c >= '0' && c <= '9') {
            press(XK_0 + (c - '0'), false);
        } else if (c == ' ') {
            press(XK_space, false);
        } else if (c == '\t') {
            press(XK_Tab, false);
        } else {
            // Any other character fails the test and returns at once, leaving the rest of the text
            // and Enter untyped.
            ASSERT_EQ(c, '-') << "type_text cannot type this character";
            press(XK_minus, false);
        }
    }
    if (enter) {
        press(XK_Return, false);
    }
}

void VirtualDisplay::click(int x, int y) {
    press(x, y);
    release();
}

void VirtualDisplay::press(int x, int y) {
    auto* d = static_cast<Display*>(display_);
    // The pointer moves first because a button event carries no position; -1 keeps it on its
    // current screen. release() likewise acts wherever the pointer is by then.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
}

void VirtualDisplay::release() {
    auto* d = static_cast<Display*>(display_);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

void VirtualDisplay::scroll_up(int x, int y, int clicks) {
    auto* d = static_cast<Display*>(display_);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
        // X reports the wheel as buttons, 4 being up, and a press with its release is one notch.
        XTestFakeButtonEvent(d, 4, True, CurrentTime);
        XTestFakeButtonEvent(d, 4, False, CurrentTime);
    }
    XSync(d, False);
}

std::vector<Rgb> VirtualDisplay::shot(fs::path const& png) {
    auto* d = static_cast<Display*>(display_);
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<Rgb> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // At 24 bits a pixel holds red, green and blue from the top byte down: 0x34C759
            // becomes 52, 199, 89. Pixels are stored row by row, so (x, y) sits at y * width + x.
            unsigned long p = XGetPixel(image, x, y);
            pixels[static_cast<std::size_t>(y) * width + x] = {int((p >> 16) & 0xff),
                                                               int((p >> 8) & 0xff), int(p & 0xff)};
        }
    }
    XDestroyImage(image);
    save_png(png, pixels);
    return pixels;
}

}  // namespace norvo_app::gtk::testing

/*
 * Puts the stage on an X11 desktop: it makes popup windows that can let clicks through, grabs the
 * stop key and Escape on the root window, hides the pointer and gives the focus back to a window.
 * `make_gtk_toolkit` hands out the toolkit, which makes the windows and the key object. Requests
 * that X may refuse run inside `trapped`, so a refusal becomes an error code. Everything works on
 * GDK's default display, and key presses and compositing changes come in as callbacks from GDK.
 */
#include <array>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "app/stage/gtk_toolkit.hpp"
#include "base/result.hpp"

// Last: Xlib defines macros such as None, Bool and Status.
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/extensions/Xfixes.h>

// clang-format on

namespace norvo_app_stage {

namespace {

/// The modifier sets a grab must cover so that Caps Lock and Num Lock do not hide the key.
constexpr std::array<unsigned, 4> lock_variants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

constexpr unsigned stop_modifiers = ControlMask | Mod1Mask | Mod4Mask;

/// How much of each edge the stage keeps where the screen is not composited.
constexpr int frame_width = 8;

::Display* x_display() {
    // Null when GDK has no display or runs on another backend such as Wayland. Callers test for
    // that before they use `trapped`, which makes no such test itself.
    auto* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) {
        return nullptr;
    }
    return gdk_x11_display_get_xdisplay(gdk);
}

/// Runs `f` with X errors trapped; gives the first error's code, 0 when none.
template <class F>
int trapped(F&& f) {
    auto* gdk = gdk_display_get_default();
    // An X error outside a trap makes GDK end the process. `f` must not throw, or the trap would
    // stay pushed.
    gdk_x11_display_error_trap_push(gdk);
    f();
    return gdk_x11_display_error_trap_pop(gdk);
}

// Owns one popup and the page view in it. Two separate shapes are kept: the input shape decides
// where clicks land, the window shape what is seen.
class GtkStageWindow final : public Window {
public:
    GtkStageWindow(GtkWidget* window, ViewFactory const& views, int width, int height)
        : window_(window), views_(views), width_(width), height_(height) {
        // The handler gets a raw `this`, so the object must stay at its address and disconnect
        // before it dies.
        screen_changed_ = g_signal_connect(gtk_widget_get_screen(window_), "composited-changed",
                                           G_CALLBACK(&GtkStageWindow::on_composited), this);
    }

    ~GtkStageWindow() override {
        // Disconnecting comes first, so no compositing change can reach a half-destroyed object;
        // the view goes next, while the window that holds its widget still exists.
        g_signal_handler_disconnect(gtk_widget_get_screen(window_), screen_changed_);
        view_.reset();
        gtk_widget_destroy(window_);
    }

    std::expected<void, std::string> load(std::string const& url,
                                          std::function<void(std::string)> on_message) override {
        auto view = views_(url, std::move(on_message));
        if (!view) {
            return std::unexpected(view.error());
        }
        view_ = std::move(*view);
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        return {};
    }

    void show() override {
        // Showing realises the window and gives it a GdkWindow. Without one both shape calls
        // return with no effect, so they have to come after this.
        gtk_widget_show_all(window_);
        apply_shape();
        apply_outline();
        if (auto* gdk_window = gtk_widget_get_window(window_)) {
            gdk_window_raise(gdk_window);
        }
    }

    void set_click_through(bool through) override {
        through_ = through;
        apply_shape();
    }

    std::expected<void, std::string> run_script(std::string const& script) override {
        if (!view_) {
            return std::unexpected(std::string("the window has no page"));
        }
        return view_->run_script(script);
    }

private:
    static void on_composited(GdkScreen*, gpointer self) {
        static_cast<GtkStageWindow*>(self)->apply_outline();
    }

    // Without a compositing manager the page's transparent parts would paint the desktop over
    // opaquely: the window then shows only a frame along the screen's edges.
    void apply_outline() {
        auto* gdk_window = gtk_widget_get_window(window_);
        if (gdk_window == nullptr) {
            return;
        }
        if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
            // A null region removes the shape, so the whole window is drawn again when a
            // compositor starts.
            gdk_window_shape_combine_region(gdk_window, nullptr, 0, 0);
            return;
        }
        int const w = width_;
        int const h = height_;
        cairo_rectangle_int_t const whole{0, 0, w, h};
        auto* frame = cairo_region_create_rectangle(&whole);
        // A 1920x1080 window loses the 1904x1064 rectangle at (8, 8) and keeps a rim 8 wide; one
        // of 16 or less in either direction has no room for a hole and stays whole.
        if (w > 2 * frame_width && h > 2 * frame_width) {
            cairo_rectangle_int_t const inside{frame_width, frame_width, w - 2 * frame_width,
                                               h - 2 * frame_width};
            cairo_region_subtract_rectangle(frame, &inside);
        }
        gdk_window_shape_combine_region(gdk_window, frame, 0, 0);
        cairo_region_destroy(frame);
    }

    void apply_shape() {
        auto* gdk_window = gtk_widget_get_window(window_);
        if (gdk_window == nullptr) {
            return;  // not realised yet: show() applies it
        }
        if (through_) {
            // An empty region takes no clicks, so they fall to what lies below; the null region in
            // the other branch removes the shape, and the whole window takes clicks.
            auto* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
        }
    }

    GtkWidget* window_;
    // Refers to the toolkit's own factory, so the toolkit must outlive any window that may still
    // call `load`.
    ViewFactory const& views_;
    std::unique_ptr<PageView> view_;
    bool through_ = true;
    int width_;
    int height_;
    gulong screen_changed_ = 0;
};

/// The grabs on the root window; presses reach a GDK filter on the main thread.
class GrabbedKeys final : public HotKeys {
public:
    // The grabs name the root window, so their presses arrive there, and the filter sees them
    // before GDK turns them into its own events. No key is grabbed yet.
    explicit GrabbedKeys(std::function<void()> on_press) : on_press_(std::move(on_press)) {
        auto* root = gdk_get_default_root_window();
        gdk_window_add_filter(root, &GrabbedKeys::filter, this);
    }

    ~GrabbedKeys() override {
        // The keys are released while the filter is still in place; removing it takes the same
        // function and data pointer it was added with.
        set_escape(false);
        unregister_stop();
        gdk_window_remove_filter(gdk_get_default_root_window(), &GrabbedKeys::filter, this);
    }

    std::expected<void, std::string> register_stop() override {
        if (stop_) {
            return {};
        }
        NORVO_TRY(grab(XK_period, stop_modifiers, "Control+Alt+Super+period"));
        stop_ = true;
        return {};
    }

    void unregister_stop() override {
        if (stop_) {
            ungrab(XK_period, stop_modifiers);
            stop_ = false;
        }
    }

    std::expected<void, std::string> set_escape(bool on) override {
        // Escape is grabbed only while asked for, because a grabbed key no longer reaches the
        // other applications.
        if (on == escape_) {
            return {};
        }
        if (on) {
            NORVO_TRY(grab(XK_Escape, 0, "Escape"));
        } else {
            ungrab(XK_Escape, 0);
        }
        escape_ = on;
        return {};
    }

private:
    std::expected<void, std::string> grab(KeySym sym, unsigned modifiers, std::string_view name) {
        auto* dpy = x_display();
        if (dpy == nullptr) {
            return std::unexpected(std::string("the display is not an X11 display"));
        }
        auto const code = XKeysymToKeycode(dpy, sym);
        // 0 means that no key has this symbol, and a grab would take keycode 0 as any key.
        if (code == 0) {
            return std::unexpected(fmt::format("no key on this keyboard makes {}", name));
        }
        auto const root = DefaultRootWindow(dpy);
        int const error = trapped([&] {
            // X matches a grab's modifiers exactly, so each lock state needs its own grab: the
            // stop key takes four, from Control+Alt+Super alone to the same with Caps Lock and Num
            // Lock on.
            for (auto lock : lock_variants) {
                XGrabKey(dpy, code, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
            }
            XSync(dpy, False);
        });
        if (error != 0) {
            // Some of the four may have been granted before one failed; dropping them all leaves
            // no half-taken key.
            ungrab(sym, modifiers);
            if (error == BadAccess) {
                return std::unexpected(
                    fmt::format("{} is already taken by another application", name));
            }
            return std::unexpected(fmt::format("grabbing {} failed with X error {}", name, error));
        }
        return {};
    }

    static void ungrab(KeySym sym, unsigned modifiers) {
        auto* dpy = x_display();
        if (dpy == nullptr) {
            return;
        }
        auto const code = XKeysymToKeycode(dpy, sym);
        auto const root = DefaultRootWindow(dpy);
        trapped([&] {
            for (auto lock : lock_variants) {
                XUngrabKey(dpy, code, modifiers | lock, root);
            }
            XSync(dpy, False);
        });
    }

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        auto const* e = static_cast<XEvent const*>(xevent);
        // Both keys end in the same callback, which is not told which one was pressed. Other
        // events, releases among them, go on to GDK.
        if (e->type == KeyPress) {
            static_cast<GrabbedKeys*>(self)->on_press_();
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    std::function<void()> on_press_;
    bool stop_ = false;
    bool escape_ = false;
};

// Reads a property that holds one window id; none when it is missing, has another type or the
// request fails. `::Window` is X's id type, while plain `Window` here is the stage's class.
std::optional<::Window> x_window_property(::Display* dpy, ::Window w, char const* name) {
    Atom const atom = XInternAtom(dpy, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<::Window> out;
    int const error = trapped([&] {
        if (XGetWindowProperty(dpy, w, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
            // Xlib hands out 32-bit items as an array of C longs, which take 8 bytes each on
            // 64-bit Linux.
            out = *reinterpret_cast<unsigned long const*>(data);
        }
    });
    // Xlib may have allocated the buffer even when the checks above failed, so it is freed before
    // either return.
    if (data != nullptr) {
        XFree(data);
    }
    if (error != 0) {
        return std::nullopt;
    }
    return out;
}

class GtkToolkit final : public Toolkit {
public:
    explicit GtkToolkit(ViewFactory views) : views_(std::move(views)) {}

    std::vector<norvo_app_stage::Display> displays() override {
        std::vector<norvo_app_stage::Display> out;
        auto* gdk = gdk_display_get_default();
        if (gdk == nullptr) {
            return out;
        }
        int const n = gdk_display_get_n_monitors(gdk);
        for (int i = 0; i < n; ++i) {
            auto* monitor = gdk_display_get_monitor(gdk, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(monitor, &r);  // in points
            int const scale = gdk_monitor_get_scale_factor(monitor);
            // The sizes leave in device pixels: 1280x720 points at scale 2 become 2560x1440. The
            // cast comes first, so the product is worked out in 64 bits.
            out.push_back(
                {static_cast<std::int64_t>(r.x) * scale, static_cast<std::int64_t>(r.y) * scale,
                 static_cast<std::int64_t>(r.width) * scale,
                 static_cast<std::int64_t>(r.height) * scale, static_cast<double>(scale)});
        }
        return out;
    }

    std::expected<std::unique_ptr<norvo_app_stage::Window>, std::string> make_window(
        std::string const& title, Frame frame) override {
        // A popup bypasses the window manager's placement, so the position set below is not
        // rearranged.
        auto* window = gtk_window_new(GTK_WINDOW_POPUP);
        if (window == nullptr) {
            return std::unexpected(std::string("GTK could not make a window"));
        }
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(frame.x), static_cast<int>(frame.y));
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(frame.width),
                                    static_cast<int>(frame.height));
        gtk_widget_set_size_request(window, static_cast<int>(frame.width),
                                    static_cast<int>(frame.height));
        // Transparent where the page is: the desktop shows through.
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            // The visual has to be set before the window is realised, which happens in `show`.
            // Without an alpha visual the default one stays.
            gtk_widget_set_visual(window, visual);
        }
        gtk_widget_set_app_paintable(window, TRUE);
        return std::make_unique<GtkStageWindow>(window, views_, static_cast<int>(frame.width),
                                                static_cast<int>(frame.height));
    }

    std::expected<std::unique_ptr<HotKeys>, std::string> make_keys(
        std::function<void()> on_press) override {
        if (x_display() == nullptr) {
            return std::unexpected(std::string("the display is not an X11 display"));
        }
        return std::make_unique<GrabbedKeys>(std::move(on_press));
    }

    bool hide_pointer() override {
        auto* dpy = x_display();
        if (dpy == nullptr) {
            return false;
        }
        int const error = trapped([&] {
            // The X server counts hides per client, so each hide needs its own `show_pointer`
            // before the pointer comes back.
            XFixesHideCursor(dpy, DefaultRootWindow(dpy));
            XSync(dpy, False);
        });
        return error == 0;
    }

    void show_pointer() override {
        if (auto* dpy = x_display()) {
            trapped([&] {
                XFixesShowCursor(dpy, DefaultRootWindow(dpy));
                XSync(dpy, False);
            });
        }
    }

    /// The active window stands for the application in front.
    std::optional<std::uint64_t> front_app() override {
        auto* dpy = x_display();
        if (dpy == nullptr) {
            return std::nullopt;
        }
        auto active = x_window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
        if (!active || *active == None) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(*active);
    }

    bool activate(std::uint64_t app) override {
        auto* dpy = x_display();
        if (dpy == nullptr) {
            return false;
        }
        auto const target = static_cast<::Window>(app);
        XWindowAttributes attributes{};
        bool exists = false;
        // The window may have closed since `front_app` named it. The call waits for the server's
        // reply, so `exists` is settled when the trap ends.
        trapped([&] { exists = XGetWindowAttributes(dpy, target, &attributes) != 0; });
        if (!exists) {
            return false;  // gone meanwhile
        }
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // a pager's request: honoured without a timestamp check
        e.xclient.data.l[1] = CurrentTime;
        int const error = trapped([&] {
            // Sent to the root window with these masks, the message reaches the window manager;
            // the focus is then also set directly. X refuses that for a window that is not
            // viewable, so false can come back although the message went out.
            XSendEvent(dpy, DefaultRootWindow(dpy), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
            XSync(dpy, False);
        });
        return error == 0;
    }

private:
    ViewFactory views_;
};

}  // namespace

std::unique_ptr<Toolkit> make_gtk_toolkit(ViewFactory views) {
    return std::make_unique<GtkToolkit>(std::move(views));
}

}  // namespace norvo_app_stage

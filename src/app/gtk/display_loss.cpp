#include "app/gtk/display_loss.hpp"

#include <gdk/gdkx.h>

namespace norvo_app::gtk {

namespace {

// Set once before the handlers are installed; read on whichever thread Xlib noticed the loss.
std::function<void()>* lost = nullptr;

// GDK's own handler, installed over every earlier one, ends the process at once. Returning
// leaves each connection to its exit handler instead: ours for GTK's display, the desktop
// helper's for its own, Xlib's exit for any other.
int on_io_error(Display*) { return 0; }

void on_lost(Display*, void*) {
    if (lost != nullptr) {
        (*lost)();
    }
}

}  // namespace

void on_display_loss(std::function<void()> quit) {
    auto* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    static std::function<void()> kept;
    kept = std::move(quit);
    lost = &kept;
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &on_lost, nullptr);
}

}  // namespace norvo_app::gtk

#include "app/gtk/display_loss.hpp"

#include <gdk/gdkx.h>
#include <thread>
#include <unistd.h>

namespace norvo_app::gtk {

namespace {

// Set once before the handlers are installed; read on whichever thread Xlib noticed the loss.
DisplayLoss* lost = nullptr;
std::thread::id gtk_thread;

// GDK's own handler, installed over every earlier one, ends the process at once. Returning
// leaves each connection to its exit handler instead: ours for GTK's display, the desktop
// helper's for its own, Xlib's exit for any other.
int on_io_error(Display*) { return 0; }

// Returning into GDK would let it go on with a dead connection, so the GTK thread ends here.
void on_lost(Display*, void*) {
    if (lost == nullptr) {
        return;
    }
    if (std::this_thread::get_id() == gtk_thread) {
        ::_exit(lost->on_gtk_thread());
    }
    lost->elsewhere();
}

}  // namespace

void on_display_loss(DisplayLoss loss) {
    auto* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    static DisplayLoss kept;
    kept = std::move(loss);
    gtk_thread = std::this_thread::get_id();
    lost = &kept;
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &on_lost, nullptr);
}

}  // namespace norvo_app::gtk

#pragma once

#include <functional>

namespace norvo_app::gtk {

/// What a broken connection of GTK's default X display (the server went away) runs, in place
/// of Xlib's exit with status 1, which would skip the app's shut-down.
struct DisplayLoss {
    /// On the GTK thread, inside the Xlib call that met the break: GTK must not run again, so
    /// the process ends with the status this returns as soon as it returns.
    std::function<int()> on_gtk_thread;
    /// On any other thread; Xlib gives up on the connection after it returns.
    std::function<void()> elsewhere;
};

/// Installs `loss` for GTK's default display. Call it once, on the GTK thread, after GTK opened
/// its display; a display that is not X11's is left alone.
void on_display_loss(DisplayLoss loss);

}  // namespace norvo_app::gtk

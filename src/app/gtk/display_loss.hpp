#pragma once

#include <functional>

namespace norvo_app::gtk {

/// Calls `quit` once when the connection of GTK's default X display breaks (the server went
/// away), in place of Xlib's exit with status 1, which would skip the app's shut-down. Xlib
/// gives up on the connection after that, so the later calls of GTK on it do nothing. Call it
/// once, on the GTK thread, after GTK opened its display; a display that is not X11's is left
/// alone.
void on_display_loss(std::function<void()> quit);

}  // namespace norvo_app::gtk

/*
 * Wraps one GTK top-level window for the shell and converts between two units. GTK counts in
 * logical pixels, as do create and set_content_size, while physical_size, outer_position and
 * move_to speak in pixels multiplied by the scale. Several calls need the underlying GDK window,
 * which exists only once the widget is realised; before that they return false or nothing. A close
 * request does not destroy the window, which goes with the object.
 */
#include "app/gtk/window.hpp"

#include <cmath>
#include <gtk/gtk.h>

namespace norvo_app::gtk {

// The system choice leaves the setting as it is, so it does not undo an earlier dark or light.
void apply_theme(shell::Theme theme) {
    if (theme == shell::Theme::system) {
        return;
    }
    if (auto* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme",
                     theme == shell::Theme::dark ? TRUE : FALSE, nullptr);
    }
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(shell::WindowSize size) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) {
        return std::unexpected(std::string("the toolkit made no window"));
    }
    gtk_window_set_title(GTK_WINDOW(w), "norvo");
    gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
    GdkGeometry hints{};
    hints.min_width = 640;
    hints.min_height = 360;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
    std::unique_ptr<MainWindow> window(new MainWindow(w));
    g_signal_connect(w, "delete-event", G_CALLBACK(&MainWindow::on_delete), window.get());
    return window;
}

// GTK itself holds the reference to a top-level window, so it is destroyed and not merely
// unreferenced; its child goes with it.
MainWindow::~MainWindow() { gtk_widget_destroy(window_); }

// Returning TRUE stops GTK's default handler, which would destroy the window and leave window_
// dangling. With a close callback set, hiding is up to that callback.
int MainWindow::on_delete(GtkWidget*, void*, void* self) {
    auto* me = static_cast<MainWindow*>(self);
    if (me->on_close_) {
        me->on_close_();
    } else {
        gtk_widget_hide(me->window_);
    }
    return TRUE;  // kept: the window only hides
}

void MainWindow::set_child(GtkWidget* child) {
    gtk_container_add(GTK_CONTAINER(window_), child);
    // Widgets start hidden in GTK 3, and showing the window does not show its child.
    gtk_widget_show(child);
}

void MainWindow::show() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() { gtk_widget_hide(window_); }

bool MainWindow::minimised() {
    GdkWindow* g = gtk_widget_get_window(window_);
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void MainWindow::restore() { gtk_window_deiconify(GTK_WINDOW(window_)); }

double MainWindow::scale() { return gtk_widget_get_scale_factor(window_); }

shell::loop::Size MainWindow::physical_size() {
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // For example, 940 by 640 at scale 2 gives 1880 by 1280.
    double s = scale();
    return {w * s, h * s};
}

void MainWindow::set_content_size(double width, double height) {
    // Rounding an infinity or NaN to an integer has no defined result, so such sizes are ignored.
    if (!std::isfinite(width) || !std::isfinite(height)) {
        return;
    }
    // GTK accepts only positive sizes: 0.3 rounds to 0 and is raised to 1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(width))),
                      std::max(1, static_cast<int>(std::lround(height))));
}

std::optional<shell::loop::Screen> MainWindow::screen() {
    GdkWindow* g = gtk_widget_get_window(window_);
    if (!g) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(g), g);
    if (!monitor) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int s = gdk_monitor_get_scale_factor(monitor);
    return shell::loop::Screen{.origin_x = static_cast<double>(area.x),
                               .physical_width = static_cast<std::int64_t>(area.width) * s,
                               .scale = static_cast<double>(s)};
}

std::optional<shell::loop::Point> MainWindow::outer_position() {
    if (!gtk_widget_get_window(window_)) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    auto s = static_cast<int>(scale());
    return shell::loop::Point{x * s, y * s};
}

void MainWindow::move_to(shell::loop::Point at) {
    // The reverse of outer_position: (200, 100) at scale 2 moves to (100, 50), and an odd 201 is
    // cut to 100. The lower bound of 1 rules out a division by zero.
    auto s = std::max(1, static_cast<int>(scale()));
    gtk_window_move(GTK_WINDOW(window_), at.x / s, at.y / s);
}

bool MainWindow::begin_drag() {
    GdkWindow* g = gtk_widget_get_window(window_);
    if (!g) {
        return false;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(g));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
        return false;
    }
    int x = 0;
    int y = 0;
    // The drag has to start from the pointer's place on the screen, so it is asked for here
    // because no button event is at hand. The 1 passed below is the first mouse button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

}  // namespace norvo_app::gtk

// A small GTK window for the desktop tests: a colour patch, a label, an "OK" button, an entry and
// a list of 200 rows. It prints one line on stdout for each input event it receives:
//   ready window={X window id} pid={pid}
//   key-press {keyval name} {modifiers joined by '+', or "none"}
//   key-release {keyval name} {modifiers}
//   button-press {button} {root x} {root y}
//   button-release {button} {root x} {root y}
//   scroll {up|down|left|right}         (a discrete wheel step)
//   scroll smooth {dx} {dy}
//   text {the entry's text}             (after every change)
//   clicked OK                          (the button was activated; the label now reads "pressed")
// The patch is filled with patch_rgb; its accessible name is "patch".
#include <cstdio>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>

namespace {

// Packed as 0xRRGGBB, so 0x20a060 is red 0x20, green 0xa0, blue 0x60. The capture test in
// x11_app_test.cpp spells out the same three bytes, so the two must change together.
constexpr unsigned patch_rgb = 0x20a060;

// Names come out in the fixed order of the calls below, not in the order pressed: Control held
// before Shift still gives "shift+control". Other state bits, such as Caps Lock, are not tested
// and so never show.
std::string modifiers(guint state) {
    std::string out;
    auto add = [&](guint mask, char const* name) {
        if (state & mask) {
            out += out.empty() ? "" : "+";
            out += name;
        }
    };
    add(GDK_SHIFT_MASK, "shift");
    add(GDK_CONTROL_MASK, "control");
    add(GDK_MOD1_MASK, "alt");
    // Both bits are tested in one call, so a state that carries the two of them still gives
    // "super" once.
    add(GDK_SUPER_MASK | GDK_MOD4_MASK, "super");
    return out.empty() ? "none" : out;
}

void print_event(GdkEvent* event) {
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE: {
            // GDK returns null for a key value it has no name for, and null may not be passed to
            // %s.
            char const* name = gdk_keyval_name(event->key.keyval);
            // The state is the one from just before the event. Pressing Control therefore prints
            // "none", and releasing it prints "control".
            std::printf("%s %s %s\n", event->type == GDK_KEY_PRESS ? "key-press" : "key-release",
                        name ? name : "unknown", modifiers(event->key.state).c_str());
            break;
        }
        // GDK reports double and triple clicks as extra events of other types. Those fall to the
        // default case, so a double click prints two press lines and no third. The root
        // coordinates are fractional and are cut to whole pixels.
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            std::printf("%s %u %d %d\n",
                        event->type == GDK_BUTTON_PRESS ? "button-press" : "button-release",
                        event->button.button, static_cast<int>(event->button.x_root),
                        static_cast<int>(event->button.y_root));
            break;
        case GDK_SCROLL:
            switch (event->scroll.direction) {
                case GDK_SCROLL_UP:
                    std::printf("scroll up\n");
                    break;
                case GDK_SCROLL_DOWN:
                    std::printf("scroll down\n");
                    break;
                case GDK_SCROLL_LEFT:
                    std::printf("scroll left\n");
                    break;
                case GDK_SCROLL_RIGHT:
                    std::printf("scroll right\n");
                    break;
                case GDK_SCROLL_SMOOTH:
                    std::printf("scroll smooth %g %g\n", event->scroll.delta_x,
                                event->scroll.delta_y);
                    break;
            }
            break;
        default:
            break;
    }
}

// Sees every event before GTK does, whichever widget it is for.
void on_event(GdkEvent* event, gpointer) {
    // This handler stands in for GTK's own, so the event has to be passed on below. Without that
    // no widget would be drawn, typed into or clicked, and the window's map event would not
    // arrive.
    print_event(event);
    gtk_main_do_event(event);
}

// The context's origin is the widget's own corner, so the rectangle covers the whole patch at its
// present size. Cairo takes colours from 0 to 1, hence the division: 0x20 becomes 32 / 255.
gboolean draw_patch(GtkWidget* widget, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, ((patch_rgb >> 16) & 0xff) / 255.0, ((patch_rgb >> 8) & 0xff) / 255.0,
                         (patch_rgb & 0xff) / 255.0);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(widget));
    cairo_fill(cr);
    return FALSE;
}

// The label arrives as the signal's user data. It is changed before the line is printed, so
// whoever reads the line finds the new text already set.
void on_clicked(GtkButton*, gpointer label) {
    gtk_label_set_text(GTK_LABEL(label), "pressed");
    std::printf("clicked OK\n");
}

void on_changed(GtkEditable* entry, gpointer) {
    std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
}

// A window can be mapped more than once; the static flag keeps the ready line to a single one. The
// X id is read here because a mapped window is sure to have its X window.
gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    static bool told = false;
    if (!told) {
        told = true;
        std::printf("ready window=%lu pid=%d\n",
                    static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))),
                    static_cast<int>(getpid()));
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    // A pipe would make stdout fully buffered, and a reader would wait for lines still in the
    // buffer. The mode has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gtk_init(&argc, &argv);
    // It comes after gtk_init, which installs GTK's own event handler and would replace this one.
    gdk_event_handler_set(on_event, nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Norvo test app");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 600);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_add_events(window, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                      GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_SCROLL_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The patch is packed first and without expansion, so it keeps the window's top 100 rows while
    // the box stretches it to the full width.
    GtkWidget* patch = gtk_drawing_area_new();
    gtk_widget_set_size_request(patch, 200, 100);
    atk_object_set_name(gtk_widget_get_accessible(patch), "patch");
    g_signal_connect(patch, "draw", G_CALLBACK(draw_patch), nullptr);
    gtk_box_pack_start(GTK_BOX(box), patch, FALSE, FALSE, 0);

    GtkWidget* label = gtk_label_new("waiting");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

    GtkWidget* button = gtk_button_new_with_label("OK");
    g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), label);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

    GtkWidget* entry = gtk_entry_new();
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

    GtkListStore* rows = gtk_list_store_new(1, G_TYPE_STRING);
    for (int i = 1; i <= 200; ++i) {
        GtkTreeIter it;
        gtk_list_store_append(rows, &it);
        std::string text = "Row " + std::to_string(i);
        // The store copies the string, so `text` may end with each pass; -1 closes the list of
        // column and value pairs.
        gtk_list_store_set(rows, &it, 0, text.c_str(), -1);
    }
    GtkWidget* list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(rows));
    // The view holds its own reference to the model, so the rows now live as long as the view
    // does.
    g_object_unref(rows);
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(list), -1, "Rows",
                                                gtk_cell_renderer_text_new(), "text", 0, nullptr);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroller, -1, 300);
    gtk_container_add(GTK_CONTAINER(scroller), list);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

    gtk_widget_show_all(window);
    // Keys go to the entry as soon as the window has the X focus, so a test can type without
    // clicking first.
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}

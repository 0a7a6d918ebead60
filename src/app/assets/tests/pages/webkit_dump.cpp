// webkit_dump URL UNTIL: loads URL in a WebKitGTK view, waits until the script expression
// UNTIL is true (at most 90 s), and prints the document's HTML. Exits 1 when the page never got
// there.
#include <cstdio>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

struct Run {
    WebKitWebView* view = nullptr;
    std::string until;
    std::string html;
    bool done = false;
    bool reached = false;
    int polls = 0;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data);

gboolean poll(gpointer data) {
    auto* run = static_cast<Run*>(data);
    std::string const script = "(" + run->until + ") ? document.documentElement.outerHTML : null";
    webkit_web_view_evaluate_javascript(run->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        evaluated, run);
    return G_SOURCE_REMOVE;
}

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        run->html = text;
        g_free(text);
        run->reached = true;
        run->done = true;
    } else if (++run->polls >= 900) {
        run->done = true;
    } else {
        g_timeout_add(100, poll, run);
    }
    if (value) {
        g_object_unref(value);
    }
    if (error) {
        g_error_free(error);
    }
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        poll(data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: webkit_dump URL UNTIL\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "webkit_dump: no display\n");
        return 2;
    }
    Run run;
    run.until = argv[2];
    GtkWidget* window = gtk_offscreen_window_new();
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    gtk_widget_show_all(window);
    g_signal_connect(run.view, "load-changed", G_CALLBACK(load_changed), &run);
    webkit_web_view_load_uri(run.view, argv[1]);
    while (!run.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    std::fputs(run.html.c_str(), stdout);
    std::fputc('\n', stdout);
    // Written out before the engine's own exit work, which may end the process early.
    std::fflush(stdout);
    gtk_widget_destroy(window);
    return run.reached ? 0 : 1;
}

// Shows the test front end in the app's web view and prints what reaches the app: each posted
// message and each address handed to the browser. Ends after the page posts "done".
#include <gtk/gtk.h>
#include <iostream>
#include <span>
#include <string>

#include "app/assets/respond.hpp"
#include "app/gtk/web_view.hpp"
#include "app/gtk/window.hpp"

namespace norvo_app::assets {
std::span<Entry const> probe_table();
}

int main(int argc, char** argv) {
    namespace gtk = norvo_app::gtk;
    namespace assets = norvo_app::assets;
    if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
        return 2;
    }
    auto table = assets::probe_table();
    std::vector<std::string_view> names;
    for (auto const& e : table) {
        names.push_back(e.path);
    }
    static assets::Files files = assets::Files::from(names);
    auto window = gtk::MainWindow::create({});
    if (!window) {
        return 1;
    }
    auto view = gtk::WebView::create(gtk::ViewSettings{
        .table = assets::Table{table, files},
        .start = std::string("app://localhost/index?port=") + argv[1],
        .on_message =
            [](std::string_view m) {
                std::cout << "message: " << m << std::endl;
                if (m == "done") {
                    gtk_main_quit();
                }
            },
        .open_in_browser = [](std::string const& a) { std::cout << "open: " << a << std::endl; }});
    if (!view) {
        return 1;
    }
    (*window)->set_child((*view)->widget());
    (*window)->show();
    // A page that never says "done" ends the probe all the same, with status 3.
    g_timeout_add_seconds(
        30, [](gpointer) -> gboolean { _exit(3); }, nullptr);
    gtk_main();
    std::cout.flush();
    _exit(0);
}

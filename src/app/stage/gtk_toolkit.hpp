#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/stage/toolkit.hpp"

typedef struct _GtkWidget GtkWidget;

/// The stage's toolkit on GTK 3 under X11: popup windows over each monitor that let clicks
/// through by an empty input shape, root-window key grabs for the stop key and Escape, the
/// pointer hidden through XFixes and the focus handed back through the window manager.
namespace norvo_app_stage {

/// A page view for a stage window: its widget and a way to run a script in it.
class PageView {
public:
    virtual ~PageView() = default;
    virtual GtkWidget* widget() = 0;
    virtual std::expected<void, std::string> run_script(std::string const& script) = 0;
};

/// Makes a view that loads `url` and hands each message its page posts to `on_message`.
using ViewFactory = std::function<std::expected<std::unique_ptr<PageView>, std::string>(
    std::string const& url, std::function<void(std::string)> on_message)>;

/// Must be made, used and dropped on the GTK main thread, after `gtk_init`.
std::unique_ptr<Toolkit> make_gtk_toolkit(ViewFactory views);

}  // namespace norvo_app_stage

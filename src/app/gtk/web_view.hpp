#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/assets/respond.hpp"
#include "app/shell/loop.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

/// The main window's web view on WebKitGTK: the front end from the app scheme, and the page's
/// messages to the app.
namespace norvo_app::gtk {

struct ViewSettings {
    assets::Table table;
    std::string start;
    /// Every string the front end's top frame posts through `window.ipc`.
    std::function<void(std::string_view)> on_message;
    /// A web address the person asked for: the browser opens it.
    std::function<void(std::string const&)> open_in_browser;
};

class WebView final : public shell::loop::View {
public:
    /// Registers the app scheme on a context of its own, builds the view and starts loading.
    static std::expected<std::unique_ptr<WebView>, std::string> create(ViewSettings settings);
    ~WebView() override;

    WebView(WebView const&) = delete;
    WebView& operator=(WebView const&) = delete;

    GtkWidget* widget() const;

    void run_script(std::string const& script) override;
    void navigate(std::string const& address) override;

private:
    explicit WebView(ViewSettings settings) : settings_(std::move(settings)) {}

    static void on_scheme(void* request, void* self);
    static void on_script_message(void* manager, void* result, void* self);
    static int on_decide_policy(WebKitWebView* view, void* decision, int type, void* self);
    static GtkWidget* on_create(WebKitWebView* view, void* action, void* self);

    ViewSettings settings_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace norvo_app::gtk

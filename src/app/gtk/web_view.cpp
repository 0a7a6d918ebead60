/*
 * Serves the front end from a table in memory over the app scheme, passes the page's strings to
 * the app and decides where each navigation may go. WebView::create wires the scheme, the script
 * shim and the signal handlers, then loads the start address; from there WebKit calls the static
 * handlers, which get the object back from a raw pointer. That pointer is why the object is made
 * on the heap first and cannot be copied. The callbacks and the asset table sit in settings_,
 * which the handlers share.
 */
#include "app/gtk/web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/gtk/address.hpp"

namespace norvo_app::gtk {

namespace {

// The Range value only when it is visible ASCII and tabs.
std::optional<std::string_view> range_of(WebKitURISchemeRequest* request) {
    // The returned view points into the request's headers and holds only as long as they do;
    // on_scheme uses it at once. A missing header and a malformed one both give nullopt, so
    // respond cannot tell them apart.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* value = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
    if (!value) {
        return std::nullopt;
    }
    std::string_view v(value);
    for (char c : v) {
        // Bytes above 0x7f are refused whether char is signed or not: as negative numbers they
        // fall below 0x20, as positive ones they exceed 0x7e.
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return std::nullopt;
        }
    }
    return v;
}

}  // namespace

// The object comes first because the callbacks need its address. On an early return view_ is still
// null, so the destructor has nothing to undo.
std::expected<std::unique_ptr<WebView>, std::string> WebView::create(ViewSettings settings) {
    std::unique_ptr<WebView> me(new WebView(std::move(settings)));
    WebKitWebContext* context = webkit_web_context_new();
    if (!context) {
        return std::unexpected(std::string("the web engine made no context"));
    }
    webkit_web_context_register_uri_scheme(
        context, "app", reinterpret_cast<WebKitURISchemeRequestCallback>(&WebView::on_scheme),
        me.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after the colons limits the signal to the handler named ipc.
    g_signal_connect(content, "script-message-received::ipc",
                     G_CALLBACK(&WebView::on_script_message), me.get());
    if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
        g_object_unref(content);
        g_object_unref(context);
        return std::unexpected(std::string("the message handler ipc is registered already"));
    }
    // The pattern list ends with a null and keeps the shim to the front end's own pages. It goes
    // into the top frame only, at document start, so it is in place before the page's scripts run.
    char const* allowed[] = {"app://localhost/*", nullptr};
    WebKitUserScript* shim =
        webkit_user_script_new(std::string(ipc_shim).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);

    // The context and the content manager can only be given while the view is being constructed,
    // hence the property list.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own references to both, so the ones made here are dropped whether or not
    // it was built.
    g_object_unref(content);
    g_object_unref(context);
    if (!view) {
        return std::unexpected(std::string("the web engine made no view"));
    }
    // A new widget's reference is floating; sinking it makes this object an owner, so the view
    // stays alive even outside a container.
    me->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WebView::on_decide_policy), me.get());
    g_signal_connect(view, "create", G_CALLBACK(&WebView::on_create), me.get());
    // Loading comes last, so the very first navigation already passes through on_decide_policy.
    webkit_web_view_load_uri(me->view_, me->settings_.start.c_str());
    return me;
}

WebView::~WebView() {
    if (view_) {
        // A container may hold a reference too, so the widget can outlive this object. The view's
        // handlers are cut first, or its signals would reach freed memory.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_unref(view_);
    }
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(view_); }

void WebView::on_scheme(void* raw, void* self) {
    auto* me = static_cast<WebView*>(self);
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    char const* path = webkit_uri_scheme_request_get_path(request);
    // A null or empty path is served as the root.
    std::string_view p = path && *path ? std::string_view(path) : std::string_view("/");
    auto answer = assets::respond(me->settings_.table, p, range_of(request));

    // The bytes are copied, since WebKit may still read the stream after the answer has gone out
    // of scope.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : answer.headers) {
        // The type is set on the response itself and also kept among the headers. The comparison
        // is exact, so the table's answers must spell the name this way.
        if (name == "Content-Type") {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void WebView::on_script_message(void*, void* raw, void* self) {
    auto* me = static_cast<WebView*>(self);
    // A message counts only while the view shows a page of the front end.
    char const* uri = webkit_web_view_get_uri(me->view_);
    if (!uri || !in_app(uri)) {
        return;
    }
    JSCValue* value =
        webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(raw));
    // Only strings pass; an object or a number posted by the page is dropped without an error.
    if (!value || !jsc_value_is_string(value)) {
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (me->settings_.on_message) {
        // The callback gets a view of a local string, so a receiver that keeps the message must
        // copy it.
        me->settings_.on_message(message);
    }
}

int WebView::on_decide_policy(WebKitWebView*, void* raw, int type, void* self) {
    auto* me = static_cast<WebView*>(self);
    auto* decision = static_cast<WebKitPolicyDecision*>(raw);
    // Response decisions are left to WebKit. They must leave here, because the cast below fits
    // only navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;  // the default
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string target = uri ? uri : "";
    bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    auto verdict =
        navigation(target, clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No page opens a window of its own: a web address goes to the browser instead.
        if (verdict == Navigation::browser && me->settings_.open_in_browser) {
            me->settings_.open_in_browser(target);
        }
        // Ignored for every verdict: even a front end address, judged allow, opens no second
        // window.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (verdict) {
        case Navigation::allow:
            webkit_policy_decision_use(decision);
            break;
        case Navigation::browser:
            if (me->settings_.open_in_browser) {
                me->settings_.open_in_browser(target);
            }
            webkit_policy_decision_ignore(decision);
            break;
        case Navigation::refuse:
            webkit_policy_decision_ignore(decision);
            break;
    }
    return TRUE;
}

// Null tells WebKit that there is no new view, which backs up the refusal in on_decide_policy.
GtkWidget* WebView::on_create(WebKitWebView*, void*, void*) { return nullptr; }

// The script's result and any error are dropped, as no callback is given.
void WebView::run_script(std::string const& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// An address outside the front end is ignored silently. One inside still goes through
// on_decide_policy.
void WebView::navigate(std::string const& address) {
    if (in_app(address)) {
        webkit_web_view_load_uri(view_, address.c_str());
    }
}

}  // namespace norvo_app::gtk

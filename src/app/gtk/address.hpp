#pragma once

#include <string_view>

/// Which addresses the app's web views may show, post from, or hand to the browser.
namespace norvo_app::gtk {

/// The embedded front end's origin, with the path's first slash.
inline constexpr std::string_view app_origin = "app://localhost/";

/// Whether `uri` is a page of the embedded front end.
bool in_app(std::string_view uri);

/// An address the browser may open: http or https.
bool for_browser(std::string_view uri);

enum class Navigation { allow, browser, refuse };

/// What a navigation of any frame to `uri` becomes: front-end pages load; a web address opens
/// in the browser when the person clicked a link to it, and loads nowhere; everything else is
/// refused.
Navigation navigation(std::string_view uri, bool clicked);

/// The document-start script of the front end's top frame: `window.ipc.postMessage(text)`.
inline constexpr std::string_view ipc_shim =
    "(function(){if(location.protocol!=='app:'||location.host!=='localhost')return;"
    "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.ipc;"
    "if(!h)return;var post=h.postMessage.bind(h);"
    "Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m)"
    "{post(String(m));}}),writable:false,configurable:false});})();";

}  // namespace norvo_app::gtk

/*
 * Judges by case-sensitive prefix alone: a front-end page loads even unclicked, while an http or
 * https address without a click, such as a redirect, is refused.
 */
#include "app/gtk/address.hpp"

namespace norvo_app::gtk {

bool in_app(std::string_view uri) { return uri.starts_with(app_origin); }

bool for_browser(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://");
}

Navigation navigation(std::string_view uri, bool clicked) {
    if (in_app(uri)) {
        return Navigation::allow;
    }
    if (for_browser(uri) && clicked) {
        return Navigation::browser;
    }
    return Navigation::refuse;
}

}  // namespace norvo_app::gtk

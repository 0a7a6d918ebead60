/*
 * Reduces the status answer to one light and one short phrase. The checks run from the outside in:
 * is there an object, does it hold a link object, what is the link's state. The first match
 * returns, so their order sets which problem is shown.
 */
#include "app/shell/headline.hpp"

#include <fmt/format.h>

namespace norvo_app::shell {

namespace json = boost::json;

namespace {

// A missing member and one that is not a string both give an empty view, which matches none of the
// words compared below. The view points into o.
std::string_view text_member(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

Headline headline(json::value const* status) {
    auto const* o = status ? status->if_object() : nullptr;
    if (!o) {
        return {Light::grey, "Machine not running"};
    }
    auto const* link_value = o->if_contains("link");
    auto const* link = link_value ? link_value->if_object() : nullptr;
    if (!link) {
        return {Light::grey, "Link state unknown"};
    }
    auto state = text_member(*link, "state");
    if (state == "up") {
        // Tested before the permissions, so a paused machine that also lacks two of them shows
        // just the pause.
        auto const* paused = o->if_contains("paused");
        if (paused && paused->is_bool() && paused->get_bool()) {
            return {Light::amber, "Paused: agents cannot act"};
        }
        std::size_t missing = 0;
        if (auto const* blocking = o->if_contains("blocking"); blocking && blocking->is_array()) {
            for (auto const& item : blocking->get_array()) {
                if (auto const* io = item.if_object();
                    io && text_member(*io, "kind") == "permission") {
                    ++missing;
                }
            }
        }
        if (missing > 0) {
            return {Light::amber, fmt::format("Online, {} {} missing", missing,
                                              missing == 1 ? "permission" : "permissions")};
        }
        return {Light::green, "Online"};
    }
    if (state == "connecting" || state == "moved") {
        return {Light::amber, "Connecting"};
    }
    if (state == "down") {
        return {Light::red, "Offline"};
    }
    if (state == "refused") {
        // Any other reason, or none, gets the second phrase.
        return text_member(*link, "reason") == "over_plan"
                   ? Headline{Light::red, "Over the contour's plan"}
                   : Headline{Light::red, "Server does not know this machine"};
    }
    if (state == "failed") {
        return {Light::red, "Link cannot work: fix the server address"};
    }
    return {Light::grey, "Link state unknown"};
}

}  // namespace norvo_app::shell

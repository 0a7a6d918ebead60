/*
 * Rewrites server addresses by cutting and joining text, in both directions: web address to link
 * address, and link address back to web base. Each function works on its argument alone, so calls
 * need no order.
 */
#include "wire/server_links.hpp"

namespace norvo_wire {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

namespace setup {

std::string machine_link(std::string_view address) {
    auto rest = without_trailing_slashes(address);
    std::string_view prefix = "ws://";
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
        prefix = "wss://";
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    }
    std::string out(prefix);
    out += rest;
    out += "/ws/machine";
    return out;
}

}  // namespace setup

namespace links {

std::optional<std::string> base_of_server(std::string_view address) {
    auto sep = address.find("://");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    auto scheme = address.substr(0, sep);
    auto host = address.substr(sep + 3);
    host = host.substr(0, host.find('/'));
    if (host.empty()) {
        return std::nullopt;
    }
    if (scheme == "ws") {
        return "http://" + std::string(host);
    }
    if (scheme == "wss") {
        return "https://" + std::string(host);
    }
    return std::nullopt;
}

Links links(std::string_view base) {
    // Trimmed first, so the paths appended below never follow a doubled slash.
    std::string b(without_trailing_slashes(base));
    std::string link;
    auto sep = b.find("://");
    if (sep == std::string::npos) {
        // Compares the whole scheme, so "https" does not match "http" and falls to the last
        // branch.
        link = "wss://" + b;
    } else if (b.compare(0, sep, "http") == 0) {
        link = "ws://" + b.substr(sep + 3);
    } else {
        link = "wss://" + b.substr(sep + 3);
    }
    return Links{
        .home_page = b + "/",
        .agents_page = b + "/m/all/agents",
        .connect_page = b + "/m/all/agents/connect",
        .sign_in_page = b + "/sign-in",
        .mcp_endpoint = b + "/mcp",
        .link_address = link + "/ws/machine",
    };
}

std::string_view host_of(std::string_view address) {
    auto sep = address.find("://");
    auto rest = sep == std::string_view::npos ? address : address.substr(sep + 3);
    return rest.substr(0, rest.find('/'));
}

}  // namespace links

}  // namespace norvo_wire

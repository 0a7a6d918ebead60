#include "machine/config/server_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>

namespace norvo_machine::config {

namespace {

std::expected<void, std::string> refuse(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(
            fmt::format("the server address is empty: give the machine address, "
                        "wss://<address>.{}/ws/machine",
                        hosted_machine_domain));
    }
    return std::unexpected(
        fmt::format("{}: give the machine address, wss://<address>.{}/ws/machine", text,
                    hosted_machine_domain));
}

bool is_machine_label(std::string_view label) {
    return label.size() == 8 && std::all_of(label.begin(), label.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

bool this_machine(std::string_view host) {
    if (host == "localhost") {
        return true;
    }
    std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace

std::optional<std::string> dial_refusal(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority()) {
        return std::nullopt;
    }
    if (url->has_port()) {
        auto port = url->port();
        if (port.empty()) {
            return std::string("no port after the colon");
        }
        std::uint32_t n = 0;
        for (char c : port) {
            // Stopping above 65535 keeps `n` from overflowing however many digits the port has:
            // each step starts from at most 65535 and so gives at most 655359. "70000" leaves the
            // loop at 70000 and is refused below.
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
            if (n > 65535) {
                break;
            }
        }
        if (n == 0 || n > 65535) {
            return fmt::format("port {} is not in 1 to 65535", port);
        }
    }
    if (url->scheme() == "ws") {
        std::string host(url->encoded_host());
        // inet_pton reads "::1" but not "[::1]", so the brackets of an IPv6 host come off first.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        if (!this_machine(host)) {
            return fmt::format("plain ws:// only to this machine itself; use wss://{}", host);
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> check_server(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) {
        return refuse(text);
    }
    auto scheme = text.substr(0, sep);
    if (scheme != "ws" && scheme != "wss") {
        return refuse(text);
    }
    auto url = boost::urls::parse_uri(text);
    if (!url) {
        return refuse(text);
    }
    if (!url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) {
        return refuse(text);
    }
    if (url->encoded_path() != "/ws/machine" || url->has_query() || url->has_fragment()) {
        return refuse(text);
    }
    if (auto refusal = dial_refusal(text)) {
        return std::unexpected(fmt::format("bad server address: {}", *refusal));
    }
    return {};
}

std::optional<std::string> host_key(std::string_view address) {
    if (address.find("://") == std::string_view::npos) {
        return std::nullopt;
    }
    auto url = boost::urls::parse_uri(address);
    if (!url || !url->has_authority()) {
        return std::nullopt;
    }
    std::string host(url->encoded_host());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    for (auto& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return host;
}

bool move_allowed(std::string_view current, std::string_view proposed) {
    auto from = host_key(current);
    auto to = host_key(proposed);
    if (!from || !to) {
        return false;
    }
    auto from_dot = from->find('.');
    auto to_dot = to->find('.');
    if (from_dot == std::string::npos || to_dot == std::string::npos) {
        return false;
    }
    std::string_view from_parent = std::string_view(*from).substr(from_dot + 1);
    std::string_view to_label = std::string_view(*to).substr(0, to_dot);
    std::string_view to_parent = std::string_view(*to).substr(to_dot + 1);
    // The second rule covers a change of parent and works in one direction only: "a.norvo.example"
    // may move to "abcd1234.machines.norvo.example" but not back.
    bool same_service =
        (from_parent.find('.') != std::string_view::npos && from_parent == to_parent) ||
        (from_parent == former_hosted_domain && is_machine_label(to_label) &&
         to_parent == hosted_machine_domain);
    if (!same_service) {
        return false;
    }
    // host_key has dropped the port and the letter case, so an address that differs only in these
    // is not a move.
    return proposed.starts_with("wss://") && check_server(proposed).has_value() && *from != *to;
}

}  // namespace norvo_machine::config

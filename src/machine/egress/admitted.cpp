/*
 * Decides from the first line of a request head whether a tunnel may be opened, and to which
 * listed name. The line is split, then the port, the form of the host and the list are checked in
 * turn, and the first mismatch ends in an empty result.
 */
#include "machine/egress/admitted.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace norvo_machine::egress {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// A decimal port of ASCII digits only.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // A value over 65535 makes from_chars report an error, so 70000 gives none instead of wrapping
    // round.
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    if (!ec) {
        return true;
    }
    // An IPv6 literal in a CONNECT target stands in brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        (void)boost::asio::ip::make_address(host.substr(1, host.size() - 2), ec);
        return !ec;
    }
    return false;
}

}  // namespace

// The result is a view into head and lives no longer than it; without a newline the whole head is
// the line.
std::string_view first_line(std::string_view head) {
    auto line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::optional<std::string> admitted(std::string_view head,
                                    std::vector<std::string> const& allowed) {
    auto line = first_line(head);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        auto space = line.find(' ', at);
        // Two spaces in a row yield an empty part, so the count below is no longer three. For the
        // last part the length is oversized and substr cuts it to the end.
        parts.push_back(line.substr(at, space - at));
        if (space == std::string_view::npos) {
            break;
        }
        at = space + 1;
    }
    if (parts.size() != 3 || parts[0] != "CONNECT" || !parts[2].starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    auto target = parts[1];
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto host = target.substr(0, colon);
    // An empty port result also differs from 443, so unreadable ports stop here. IP literals are
    // refused even when listed.
    if (port_of(target.substr(colon + 1)) != 443 || host.empty() || is_ip_literal(host)) {
        return std::nullopt;
    }
    auto wanted = lower(host);
    // Entries are compared as they stand, so allowed must already be in lower case; Egress::start
    // folds it.
    auto it = std::find(allowed.begin(), allowed.end(), wanted);
    if (it == allowed.end()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace norvo_machine::egress

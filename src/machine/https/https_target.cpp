/*
 * Decides from a URL's text alone whether a request may go out, where it connects and which name
 * TLS verifies. parse_target first runs the shared parse_absolute check, then settles the scheme,
 * host and port before it fills in a Target. authority uses the same parse without the scheme
 * rules. server_name takes a bare host, such as the bracket-free one in Target, and classes it as
 * an IP address or a DNS name.
 */
#include "machine/https/https_target.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace norvo_machine::https {

namespace urls = boost::urls;

namespace {

// The port as written, when there is one; nothing for an empty port. Fails beyond 65535.
std::expected<std::optional<std::uint16_t>, std::monostate> port_of(urls::url_view const& u) {
    if (!u.has_port() || u.port().empty()) {
        return std::nullopt;
    }
    // The text is parsed into 32 bits so that 70000 is seen as too large instead of wrapping.
    // Longer numbers fail through `ec`, and the `end` check refuses trailing characters.
    auto const text = u.port();
    std::uint32_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return std::unexpected(std::monostate{});
    }
    return static_cast<std::uint16_t>(value);
}

// Boost.URL 1.81 accepts a path right behind the authority that does not begin with "/"
// ("http://127.0.0.1.evil.example/" reads as host 127.0.0.1 and path ".evil.example/"), which
// RFC 3986 forbids; such a URL is refused as not parsing.
std::optional<urls::url_view> parse_absolute(std::string_view url) {
    // The returned view points into the caller's characters, so they must outlive it. The callers
    // copy what they keep into strings.
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        return std::nullopt;
    }
    if (parsed->has_authority() && !parsed->encoded_path().empty() &&
        !parsed->encoded_path().starts_with('/')) {
        return std::nullopt;
    }
    return *parsed;
}

}  // namespace

bool plain_allowed(urls::url_view const& url) {
    if (url.scheme_id() != urls::scheme::http) {
        return false;
    }
    auto const host = url.encoded_host();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::expected<Target, FetchError> parse_target(std::string_view url) {
    auto const parsed = parse_absolute(url);
    if (!parsed) {
        return std::unexpected(FetchError::address(std::string(url)));
    }
    auto const& u = *parsed;
    Target target;
    // Set before the scheme check, which lets http through only when this is true, and used again
    // below for the default port.
    target.plain = plain_allowed(u);
    if (u.scheme_id() != urls::scheme::https && !target.plain) {
        return std::unexpected(FetchError::address(std::string(url)));
    }
    std::string_view host = u.encoded_host();
    if (!u.has_authority() || host.empty()) {
        return std::unexpected(FetchError::address(std::string(url)));
    }
    // Connecting and make_address want the bare form: "[::1]" becomes "::1". The authority below
    // keeps its brackets for the host header.
    while (host.starts_with('[')) {
        host.remove_prefix(1);
    }
    while (host.ends_with(']')) {
        host.remove_suffix(1);
    }
    auto const port = port_of(u);
    if (!port) {
        return std::unexpected(FetchError::address(std::string(url)));
    }
    target.host = std::string(host);
    target.port = port->value_or(target.plain ? 80 : 443);
    target.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        target.path += '?';
        target.path += u.encoded_query();
    }
    target.authority = std::string(u.encoded_host_and_port());
    return target;
}

std::expected<std::string, FetchError> authority(std::string_view url) {
    auto const parsed = parse_absolute(url);
    if (!parsed || !parsed->has_authority()) {
        return std::unexpected(FetchError::address(std::string(url)));
    }
    return std::string(parsed->encoded_host_and_port());
}

namespace detail {

namespace {

bool valid_dns_name(std::string_view name) {
    // One trailing dot marks a fully qualified name and is ignored here; "a.." still fails, on an
    // empty second label.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::string_view last;
    while (true) {
        auto const dot = name.find('.');
        // Without a further dot `dot` is npos, and substr then takes the whole rest as the last
        // label.
        auto const label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) {
                return false;
            }
        }
        last = label;
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    // A name whose last label is all digits would read as an address.
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

std::optional<ServerName> server_name(std::string_view host) {
    boost::system::error_code ec;
    auto const address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        return ServerName{address};
    }
    if (valid_dns_name(host)) {
        return ServerName{DnsName{std::string(host)}};
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace norvo_machine::https

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>

#include "machine/https/fetch_error.hpp"

namespace norvo_machine::https {

/// Where a request goes and what it names, as its URL gives it.
struct Target {
    bool plain = false;       // plain HTTP over TCP, only towards this computer
    std::string host{};       // as written, without its brackets: for connecting and for TLS
    std::uint16_t port = 0;   // the URL's, else 443, or 80 when plain
    std::string path{};       // the path and query as written; "/" when both are empty
    std::string authority{};  // the value of the host header
};

/// Takes a request's URL apart. Fails with `Address` when it does not parse as an absolute URL,
/// is neither https nor plain http allowed by plain_allowed, or names no host. Touches nothing.
std::expected<Target, FetchError> parse_target(std::string_view url);

/// The URL's authority as written: the host, and the port when the URL names one ("[::1]:8080";
/// user information is not part of it). Fails with `Address` when the URL does not parse or
/// has no authority.
std::expected<std::string, FetchError> authority(std::string_view url);

/// True exactly when the scheme is http (in any letter case) and the host, as written, is
/// "localhost", "127.0.0.1" or "[::1]" (compared exactly: "LOCALHOST" and "localhost." are not).
bool plain_allowed(boost::urls::url_view const& url);

namespace detail {

struct DnsName {
    std::string name;
};

/// The name a TLS connection verifies: a DNS name (sent as server name indication) or an IP
/// address (matched against the certificate's addresses, no indication sent).
using ServerName = std::variant<DnsName, boost::asio::ip::address>;

/// The server name of a bare host, or nothing when it is neither an IP address nor a valid
/// DNS name.
std::optional<ServerName> server_name(std::string_view host);

}  // namespace detail

}  // namespace norvo_machine::https

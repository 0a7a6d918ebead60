#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "machine/link/carrier_error.hpp"

namespace norvo_machine::link {

/// A server address as the WebSocket dial reads it.
struct Address {
    /// "http" and "https" in lower case (recognised in any case); any other scheme as written.
    std::string scheme;
    /// The host without user information and port; an IPv6 address without its brackets.
    std::string host;
    /// What the opening request sends as Host and what the link's signed text names: the
    /// authority without user information, with the port when one is written, exactly as
    /// written (an IPv6 host keeps its brackets).
    std::string authority;
};

/// Reads an absolute address. Fails with `Protocol`: the URL parser's description when the
/// text is not an absolute address, "no host" when it names no host or the host line would
/// hold anything but tab and visible ASCII.
std::expected<Address, CarrierError> address(std::string_view url);

/// The addresses of `host` for a TCP connection to `port`, as Asio's resolver gives them
/// (getaddrinfo, any family, no flags), with its error codes. The lookup is one job on the
/// blocking pool for lookups rather than on a resolver thread, which would stay for the life of
/// the process. A lookup cannot be interrupted: a caller cancelled meanwhile stops waiting at
/// once with `operation_aborted`, and the answer, when it comes, goes nowhere.
boost::asio::awaitable<
    std::expected<boost::asio::ip::tcp::resolver::results_type, boost::system::error_code>>
look_up(std::string host, std::string port);

/// `text` as an HTTP header value: every byte must be a tab, or 32 or above and not DEL;
/// otherwise `Protocol` with "failed to parse header value".
std::expected<std::string, CarrierError> header_value(std::string_view text);

/// Whether `text` is made only of tab and visible ASCII (32 to 126).
bool visible_ascii(std::string_view text);

}  // namespace norvo_machine::link

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <netdb.h>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "machine/https/fetch_error.hpp"
#include "machine/tls/tls_config.hpp"

/// The machine program's small HTTP client: one request per call over a new connection, with
/// HTTP/1.1 over TLS (plain TCP only towards this computer), no cookies, redirects, retries,
/// proxies or connection reuse. Every call runs on the caller's Asio executor.
namespace norvo_machine::https {

/// The answer to a request, whatever its status.
struct Fetched {
    std::uint16_t status = 0;           // a redirect is returned, not followed
    std::optional<std::string> etag{};  // the first etag header when it is visible ASCII or tabs
    std::vector<std::uint8_t> body{};   // the whole body, at most the caller's limit
};

using FetchResult = std::expected<Fetched, FetchError>;

/// A header of the caller's, sent after host, user-agent and accept, in the caller's order.
using Header = std::pair<std::string, std::string>;

using Request = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

/// GET with an empty body, carrying `if-none-match` when a value is given. The whole request
/// (resolution, connection, handshakes, head and body) must end within `timeout`, else it is
/// abandoned, its connection closed, and the result is `Timeout`. A body longer than
/// `body_limit` bytes fails with "body: length limit exceeded".
boost::asio::awaitable<FetchResult> get(std::chrono::nanoseconds timeout, std::string url,
                                        std::optional<std::string> if_none_match,
                                        std::size_t body_limit);

/// Takes a 200 answer's body piece by piece as it arrives; an error text stops the read.
using BodySink = std::function<std::expected<void, std::string>(std::span<std::uint8_t const>)>;

/// GET without if-none-match whose 200 body goes to `sink` as it arrives and is never held
/// whole; any other status is returned without reading its body. `Fetched::body` stays empty.
/// A text of the sink ends the request as `Failed` with that text; otherwise as get.
boost::asio::awaitable<FetchResult> get_streamed(std::chrono::nanoseconds timeout, std::string url,
                                                 std::size_t body_limit, BodySink sink);

/// POST of JSON text that the caller encoded, with the caller's headers followed by
/// `content-type: application/json`; otherwise as get.
boost::asio::awaitable<FetchResult> post_json(std::vector<std::uint8_t> body,
                                              std::chrono::nanoseconds timeout, std::string url,
                                              std::vector<Header> headers, std::size_t body_limit);

/// The request that get and post_json run, without a timeout of its own. Fails with `Address`
/// before any network activity, otherwise with `Failed` and a text that names the step:
/// "connect: …", the HTTP layer's text for a header it refuses, a TLS configuration error's
/// text, "invalid dns name", "tls: …", "http: …" or "body: …".
boost::asio::awaitable<FetchResult> fetch(std::vector<std::uint8_t> body,
                                          boost::beast::http::verb method, std::string url,
                                          std::vector<Header> headers, std::size_t body_limit);

/// Sends the built request on a connected stream (a TCP socket, or an Asio TLS stream over one
/// after its handshake; both are instantiated) and reads the answer: its status, etag and body,
/// read through the limit. Fails with the text of `Failed` ("http: …" or "body: …").
template <class Stream>
boost::asio::awaitable<std::expected<Fetched, std::string>> send(Stream& stream, Request request,
                                                                 std::size_t body_limit);

/// The value every request carries in its user-agent header: "norvo/" and the version.
std::string const& user_agent();

namespace detail {

/// What a request asks of the system, on the blocking pool: name lookups and the TLS
/// configuration. Tests replace them to stall a lookup or to see where the configuration is
/// built; they must be put back before the test ends.
struct Seams {
    int (*getaddrinfo)(char const*, char const*, addrinfo const*, addrinfo**) = ::getaddrinfo;
    std::function<std::expected<tls::ClientConfigPtr, tls::TlsError>()> client_config = [] {
        return tls::client_config({});
    };
};

Seams& seams_for_test();

}  // namespace detail

}  // namespace norvo_machine::https

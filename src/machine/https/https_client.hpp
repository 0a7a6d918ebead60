#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "machine/https/fetch_error.hpp"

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

}  // namespace norvo_machine::https

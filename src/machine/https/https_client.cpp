#include "machine/https/https_client.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/lookups.hpp"
#include "buildinfo/build_values.hpp"
#include "machine/https/https_target.hpp"
#include "machine/tls/on_pool.hpp"
#include "machine/tls/tls_config.hpp"

namespace norvo_machine::https {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);

// A response body collected into a byte vector. Unlike vector_body, which grows the vector
// with zeros and then copies over them, its reader appends the bytes as they come; with a
// declared length the vector is sized once (the parser has already held it to the limit).
struct CollectedBody {
    using value_type = std::vector<std::uint8_t>;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(boost::optional<std::uint64_t> const& length, error_code& ec) {
            ec = {};
            if (length) {
                if (*length > body_.max_size()) {
                    ec = http::error::buffer_overflow;
                    return;
                }
                body_.reserve(static_cast<std::size_t>(*length));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(ConstBufferSequence const& buffers, error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto const buffer : beast::buffers_range_ref(buffers)) {
                auto const* p = static_cast<std::uint8_t const*>(buffer.data());
                body_.insert(body_.end(), p, p + buffer.size());
                n += buffer.size();
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// A response body handed to the caller's sink as it comes; the sink's refusal is kept.
struct SinkBody {
    struct value_type {
        BodySink const* sink = nullptr;
        std::optional<std::string> refused{};
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(boost::optional<std::uint64_t> const&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(ConstBufferSequence const& buffers, error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto const buffer : beast::buffers_range_ref(buffers)) {
                auto const* p = static_cast<std::uint8_t const*>(buffer.data());
                if (auto taken = (*body_.sink)(std::span(p, buffer.size())); !taken) {
                    body_.refused = std::move(taken).error();
                    ec = net::error::operation_aborted;
                    return n;
                }
                n += buffer.size();
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Endpoints = std::vector<tcp::endpoint>;

constexpr auto lookup_timeout = std::chrono::seconds{15};

// Made outside the coroutine: GCC 12 miscompiles lambdas that capture by move inside one.
auto look_up_job(std::string host, std::uint16_t port) {
    return [host = std::move(host), port] {
        return norvo_base::look_up(host, port, detail::seams_for_test().getaddrinfo);
    };
}

// The endpoints of the host: an address as written becomes its endpoint at once; a name is
// looked up as a job of its own on the blocking pool, so that a lookup that hangs delays no
// other request. The lookup cannot be interrupted: a cancelled caller stops waiting at once,
// and the lookup's answer, when it comes, goes nowhere.
net::awaitable<std::expected<Endpoints, std::string>> resolve(std::string host,
                                                              std::uint16_t port) {
    error_code literal_ec;
    auto const address = net::ip::make_address(host, literal_ec);
    if (!literal_ec) {
        co_return Endpoints{tcp::endpoint(address, port)};
    }
    auto found = co_await norvo_base::look_up_within(look_up_job(host, port), lookup_timeout);
    if (!found) {
        co_return std::unexpected(fmt::format("name lookup of {} gave no answer within {} s", host,
                                              lookup_timeout.count()));
    }
    co_return std::move(*found);
}

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_value(std::string_view value) {
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::expected<Request, std::string> build_request(http::verb method, Target const& target,
                                                  std::vector<Header> const& headers,
                                                  std::vector<std::uint8_t> body) {
    Request request{method, target.path, 11};
    // Names are given as text so that they go out in lower case.
    request.insert("host", target.authority);
    request.insert("user-agent", user_agent());
    request.insert("accept", "*/*");
    for (auto const& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) {
            return std::unexpected("invalid HTTP header name");
        }
        if (!valid_value(value)) {
            return std::unexpected("failed to parse header value");
        }
        std::string lower = name;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        request.insert(lower, value);
    }
    if (!body.empty()) {
        request.insert("content-length", std::to_string(body.size()));
    }
    request.body() = std::move(body);
    return request;
}

std::optional<std::string> etag_of(http::fields const& fields) {
    auto const it = fields.find("etag");
    if (it == fields.end()) {
        return std::nullopt;
    }
    auto const value = it->value();
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if (!(c == '\t' || (byte >= 0x20 && byte <= 0x7e))) {
            return std::nullopt;
        }
    }
    return std::string(value);
}

// A large body is backed by huge pages where the system offers them on request: a fault per
// 2 MiB instead of one per 4 KiB page makes the first write into it several times cheaper.
void advise_large(std::vector<std::uint8_t>& body) {
    constexpr std::uintptr_t huge = 2u << 20;
    if (body.capacity() < 2 * huge) {
        return;
    }
    auto const begin = reinterpret_cast<std::uintptr_t>(body.data());
    auto const first = (begin + huge - 1) & ~(huge - 1);
    auto const last = (begin + body.capacity()) & ~(huge - 1);
    if (last > first) {
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

std::string body_failure(error_code const& ec) {
    if (ec == http::error::body_limit) {
        return "body: length limit exceeded";
    }
    return "body: " + ec.message();
}

// Names the server on the connection: SNI and host-name matching for a DNS name, address
// matching (and no SNI) for an IP address.
bool name_server(SSL* ssl, detail::ServerName const& name) {
    if (auto const* dns = std::get_if<detail::DnsName>(&name)) {
        std::string host = dns->name;
        if (host.ends_with('.')) {
            host.pop_back();  // the same host; server names carry no final dot
        }
        return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
               SSL_set1_host(ssl, host.c_str()) == 1;
    }
    auto const& address = std::get<net::ip::address>(name);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (address.is_v4()) {
        auto const bytes = address.to_v4().to_bytes();
        return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    }
    auto const bytes = address.to_v6().to_bytes();
    return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
}

std::string handshake_failure(error_code const& ec, SSL* ssl) {
    long const verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        return fmt::format("tls: certificate verify failed: {}",
                           X509_verify_cert_error_string(verdict));
    }
    return "tls: " + ec.message();
}

net::awaitable<FetchResult> race(std::chrono::nanoseconds timeout, std::string url,
                                 net::awaitable<FetchResult> request) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(timeout);
    // Whichever ends first cancels the other; a cancelled request unwinds at its next step and
    // its connection is closed with its frame.
    auto first = co_await (std::move(request) || timer.async_wait(tok));
    if (first.index() == 1) {
        co_return std::unexpected(FetchError::timed_out(std::move(url), timeout));
    }
    co_return std::move(std::get<0>(first));
}

// Runs the race on a strand of its own: on a runtime of several threads the timer's ending
// must not cancel the request while the request's own handler runs on another thread, and a
// cancellation can then only meet the request while it waits on one of its steps.
net::awaitable<FetchResult> within(std::chrono::nanoseconds timeout, std::string url,
                                   net::awaitable<FetchResult> request) {
    auto strand = net::make_strand(co_await net::this_coro::executor);
    co_return co_await net::co_spawn(strand, race(timeout, std::move(url), std::move(request)),
                                     net::use_awaitable);
}

}  // namespace

namespace detail {

Seams& seams_for_test() {
    static Seams seams;
    return seams;
}

}  // namespace detail

std::string const& user_agent() {
    static std::string const value = "norvo/" + std::string(norvo_buildinfo::BUILD.version);
    return value;
}

template <class Stream>
net::awaitable<std::expected<Fetched, std::string>> send(Stream& stream, Request request,
                                                         std::size_t body_limit) {
    auto [write_ec, written] = co_await http::async_write(stream, request, tok);
    if (write_ec) {
        co_return std::unexpected("http: " + write_ec.message());
    }
    // Beast reads no more than the buffer's free room at a time (at least 512 bytes): room for
    // a few TLS records keeps a large body from arriving in 512-byte steps. The buffer holds only
    // what the parser has not taken yet; its cap bounds chunk lines and trailers, which no body
    // limit counts, so that a server cannot make the client hold them without end.
    constexpr std::size_t read_buffer_bytes = 64 * 1024;
    beast::flat_buffer buffer(read_buffer_bytes);
    buffer.reserve(read_buffer_bytes);
    http::response_parser<CollectedBody> parser;
    parser.body_limit(static_cast<std::uint64_t>(body_limit));
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tok);
    if (head_ec == http::error::body_limit) {
        co_return std::unexpected(body_failure(head_ec));  // a declared length over the limit
    }
    if (head_ec) {
        co_return std::unexpected("http: " + head_ec.message());
    }
    Fetched fetched;
    fetched.status = static_cast<std::uint16_t>(parser.get().result_int());
    fetched.etag = etag_of(parser.get().base());
    if (auto length = parser.content_length();
        length && !parser.chunked() && !parser.is_done() && *length <= body_limit) {
        // A body of declared length is read straight into its place: the parser would copy
        // each piece once more, and the TLS layer hands over no more than a record at a time.
        // The memory is reserved at once but filled a step at a time, so that a server that
        // announces much and sends little costs no more than what it sent.
        constexpr std::size_t step = 256 << 10;
        auto const total = static_cast<std::size_t>(*length);
        std::vector<std::uint8_t> body;
        body.reserve(total);
        advise_large(body);
        auto const early = std::min(buffer.size(), total);
        body.resize(early);
        net::buffer_copy(net::buffer(body.data(), early), buffer.data());
        buffer.consume(early);
        while (body.size() < total) {
            auto const have = body.size();
            body.resize(have + std::min(step, total - have));
            auto [read_ec, read_bytes] = co_await net::async_read(
                stream, net::buffer(body.data() + have, body.size() - have), tok);
            if (read_ec) {
                co_return std::unexpected(body_failure(
                    read_ec == net::error::eof || read_ec == net::ssl::error::stream_truncated
                        ? error_code(http::error::partial_message)
                        : read_ec));
            }
        }
        fetched.body = std::move(body);
        co_return fetched;
    }
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, tok);
    if (body_ec) {
        co_return std::unexpected(body_failure(body_ec));
    }
    fetched.body = std::move(parser.get().body());
    co_return fetched;
}

template net::awaitable<std::expected<Fetched, std::string>> send<tcp::socket>(tcp::socket&,
                                                                               Request,
                                                                               std::size_t);
template net::awaitable<std::expected<Fetched, std::string>> send<net::ssl::stream<tcp::socket>>(
    net::ssl::stream<tcp::socket>&, Request, std::size_t);

namespace {

template <class Stream>
net::awaitable<std::expected<Fetched, std::string>> send_streamed(Stream& stream, Request request,
                                                                  std::size_t body_limit,
                                                                  BodySink const& sink) {
    auto [write_ec, written] = co_await http::async_write(stream, request, tok);
    if (write_ec) {
        co_return std::unexpected("http: " + write_ec.message());
    }
    constexpr std::size_t read_buffer_bytes = 256 * 1024;
    beast::flat_buffer buffer(read_buffer_bytes);
    buffer.reserve(read_buffer_bytes);
    http::response_parser<SinkBody> parser;
    parser.body_limit(static_cast<std::uint64_t>(body_limit));
    parser.get().body().sink = &sink;
    auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tok);
    if (head_ec == http::error::body_limit) {
        co_return std::unexpected(body_failure(head_ec));
    }
    if (head_ec) {
        co_return std::unexpected("http: " + head_ec.message());
    }
    Fetched fetched;
    fetched.status = static_cast<std::uint16_t>(parser.get().result_int());
    fetched.etag = etag_of(parser.get().base());
    if (fetched.status != 200) {
        co_return fetched;
    }
    if (auto length = parser.content_length();
        length && !parser.chunked() && !parser.is_done() && *length <= body_limit) {
        // A body of declared length goes from the stream to the sink without the parser's
        // copy, a large piece at a time.
        auto left = *length;
        auto const early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        std::vector<std::uint8_t> piece(1 << 20);
        if (early > 0) {
            net::buffer_copy(net::buffer(piece.data(), early), buffer.data());
            buffer.consume(early);
            left -= early;
            if (auto taken = sink(std::span(piece.data(), early)); !taken) {
                co_return std::unexpected(std::move(taken).error());
            }
        }
        while (left > 0) {
            auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            auto [read_ec, read_bytes] =
                co_await stream.async_read_some(net::buffer(piece.data(), want), tok);
            if (read_ec) {
                co_return std::unexpected(body_failure(
                    read_ec == net::error::eof || read_ec == net::ssl::error::stream_truncated
                        ? error_code(http::error::partial_message)
                        : read_ec));
            }
            left -= read_bytes;
            if (auto taken = sink(std::span(piece.data(), read_bytes)); !taken) {
                co_return std::unexpected(std::move(taken).error());
            }
        }
        co_return fetched;
    }
    while (!parser.is_done()) {
        auto [body_ec, body_bytes] = co_await http::async_read_some(stream, buffer, parser, tok);
        if (auto& refused = parser.get().body().refused) {
            co_return std::unexpected(std::move(*refused));
        }
        if (body_ec) {
            co_return std::unexpected(body_failure(body_ec));
        }
    }
    co_return fetched;
}

}  // namespace

namespace {

net::awaitable<FetchResult> fetch_with(std::vector<std::uint8_t> body, http::verb method,
                                       std::string url, std::vector<Header> headers,
                                       std::size_t body_limit, BodySink const* sink) {
    // Cancellation (a passed timeout) arrives as operation_aborted at the step under way.
    co_await net::this_coro::throw_if_cancelled(false);
    auto const target = parse_target(url);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    auto failed = [&url](std::string text) -> FetchResult {
        return std::unexpected(FetchError::failed(url, std::move(text)));
    };

    auto resolved = co_await resolve(target->host, target->port);
    if (!resolved) {
        co_return failed("connect: " + resolved.error());
    }
    auto const endpoints = std::move(*resolved);
    if (endpoints.empty()) {
        co_return failed("connect: could not resolve to any address");
    }
    tcp::socket tcp(co_await net::this_coro::executor);
    auto [connect_ec, endpoint] = co_await net::async_connect(tcp, endpoints, tok);
    if (connect_ec) {
        co_return failed("connect: " + connect_ec.message());
    }

    // A receive buffer this large from the start lets a large body stream at full speed while
    // the kernel's own tuning would still be growing it; it holds only what has arrived.
    constexpr int receive_buffer_bytes = 4 << 20;
    error_code ignored;
    tcp.set_option(tcp::socket::receive_buffer_size(receive_buffer_bytes), ignored);

    auto request = build_request(method, *target, headers, std::move(body));
    if (!request) {
        co_return failed(request.error());
    }

    std::expected<Fetched, std::string> answer;
    if (target->plain) {
        if (sink != nullptr) {
            answer = co_await send_streamed(tcp, std::move(*request), body_limit, *sink);
        } else {
            answer = co_await send(tcp, std::move(*request), body_limit);
        }
    } else {
        // Building the configuration reads the system's roots: never on an I/O thread.
        auto built = co_await tls::client_config_on_pool(
            [] { return detail::seams_for_test().client_config(); });
        if (!built) {
            co_return failed("tls: " +
                             net::error::make_error_code(net::error::operation_aborted).message());
        }
        auto config = std::move(*built);
        if (!config) {
            co_return failed(config.error().message());
        }
        auto const name = detail::server_name(target->host);
        if (!name) {
            co_return failed("invalid dns name");
        }
        net::ssl::stream<tcp::socket> tls_stream(std::move(tcp), (*config)->context());
        if (!name_server(tls_stream.native_handle(), *name)) {
            co_return failed(tls::library_error("the server name was refused").message());
        }
        auto [handshake_ec] =
            co_await tls_stream.async_handshake(net::ssl::stream_base::client, tok);
        if (handshake_ec) {
            co_return failed(handshake_failure(handshake_ec, tls_stream.native_handle()));
        }
        if (sink != nullptr) {
            answer = co_await send_streamed(tls_stream, std::move(*request), body_limit, *sink);
        } else {
            answer = co_await send(tls_stream, std::move(*request), body_limit);
        }
    }
    if (!answer) {
        co_return failed(std::move(answer).error());
    }
    co_return std::move(*answer);
}

// Keeps the sink alive for the whole request.
net::awaitable<FetchResult> fetch_streamed(std::string url, std::size_t body_limit, BodySink sink) {
    co_return co_await fetch_with({}, http::verb::get, std::move(url), {}, body_limit, &sink);
}

}  // namespace

net::awaitable<FetchResult> fetch(std::vector<std::uint8_t> body, http::verb method,
                                  std::string url, std::vector<Header> headers,
                                  std::size_t body_limit) {
    co_return co_await fetch_with(std::move(body), method, std::move(url), std::move(headers),
                                  body_limit, nullptr);
}

net::awaitable<FetchResult> get_streamed(std::chrono::nanoseconds timeout, std::string url,
                                         std::size_t body_limit, BodySink sink) {
    auto request = fetch_streamed(url, body_limit, std::move(sink));
    co_return co_await within(timeout, std::move(url), std::move(request));
}

net::awaitable<FetchResult> get(std::chrono::nanoseconds timeout, std::string url,
                                std::optional<std::string> if_none_match, std::size_t body_limit) {
    std::vector<Header> headers;
    if (if_none_match) {
        headers.emplace_back("if-none-match", std::move(*if_none_match));
    }
    auto request = fetch({}, http::verb::get, url, std::move(headers), body_limit);
    co_return co_await within(timeout, std::move(url), std::move(request));
}

net::awaitable<FetchResult> post_json(std::vector<std::uint8_t> body,
                                      std::chrono::nanoseconds timeout, std::string url,
                                      std::vector<Header> headers, std::size_t body_limit) {
    headers.emplace_back("content-type", "application/json");
    auto request = fetch(std::move(body), http::verb::post, url, std::move(headers), body_limit);
    co_return co_await within(timeout, std::move(url), std::move(request));
}

}  // namespace norvo_machine::https

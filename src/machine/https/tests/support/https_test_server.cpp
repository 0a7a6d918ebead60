#include "machine/https/tests/support/https_test_server.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace norvo_machine::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);

bool has_header(HeaderList const& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](auto const& h) { return beast::iequals(h.first, name); });
}

// Writes `count` bytes of 'x', made while they are sent; stops at the first write error.
template <class Stream>
net::awaitable<void> write_filler(Stream& stream, std::uint64_t count) {
    std::string piece(1 << 20, 'x');
    for (std::uint64_t left = count; left > 0;) {
        auto const size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        auto [ec, written] =
            co_await net::async_write(stream, net::buffer(piece.data(), size), tok);
        if (ec) {
            co_return;
        }
        left -= size;
    }
}

template <class Stream>
net::awaitable<void> serve(Stream& stream, std::function<Reply(ReceivedRequest const&)> handler,
                           std::function<void(ReceivedRequest)> record) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, n] = co_await http::async_read(stream, buffer, request, tok);
    if (read_ec) {
        co_return;
    }
    ReceivedRequest received{
        std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (auto const& field : request.base()) {
        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Reply reply = handler ? handler(received) : Reply{};
    record(std::move(received));

    if (!reply.raw_head.empty()) {
        auto [ec, written] = co_await net::async_write(stream, net::buffer(reply.raw_head), tok);
        if (!ec) {
            co_await write_filler(stream, reply.generated_bytes);
        }
    } else if (reply.generated_bytes > 0) {
        http::response<http::empty_body> head;
        head.result(reply.status);
        for (auto const& [name, value] : reply.headers) {
            head.insert(name, value);
        }
        head.content_length(reply.generated_bytes);
        http::response_serializer<http::empty_body> serializer(head);
        auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, tok);
        if (head_ec) {
            co_return;
        }
        co_await write_filler(stream, reply.generated_bytes);
    } else {
        http::response<http::string_body> response;
        response.result(reply.status);
        for (auto const& [name, value] : reply.headers) {
            response.insert(name, value);
        }
        response.body() = reply.body;
        if (reply.chunked) {
            response.chunked(true);
        } else if (!has_header(reply.headers, "content-length")) {
            response.content_length(reply.body.size());
        }
        auto [write_ec, written] = co_await http::async_write(stream, response, tok);
        if (write_ec) {
            co_return;
        }
    }
}

}  // namespace

HttpsTestServer::HttpsTestServer(Issued const* certificate, std::string const& address,
                                 std::function<void(SSL_CTX*)> const& tune, std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address(address), port)) {
    port_ = acceptor_.local_endpoint().port();
    if (certificate) {
        tls_.emplace(net::ssl::context::tls_server);
        tls_->use_certificate_chain(
            net::buffer(certificate->certificate_pem.data(), certificate->certificate_pem.size()));
        tls_->use_private_key(net::buffer(certificate->key_pem.data(), certificate->key_pem.size()),
                              net::ssl::context::pem);
        if (tune) {
            tune(tls_->native_handle());
        }
    }
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
}

net::awaitable<void> HttpsTestServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(tok);
        if (ec) {
            co_return;
        }
        ++accepted_;
        net::co_spawn(io_, session(std::move(socket)), net::detached);
    }
}

net::awaitable<void> HttpsTestServer::session(tcp::socket socket) {
    if (silent_) {
        held_.push_back(std::move(socket));
        co_return;
    }
    auto keep = [this](ReceivedRequest r) { record(std::move(r)); };
    if (tls_) {
        net::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, tok);
        if (ec) {
            co_return;
        }
        co_await serve(stream, handler(), keep);
        co_await stream.async_shutdown(tok);
    } else {
        co_await serve(socket, handler(), keep);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

void HttpsTestServer::record(ReceivedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::function<Reply(ReceivedRequest const&)> HttpsTestServer::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

HttpsTestServer::~HttpsTestServer() {
    io_.stop();
    thread_.join();
}

void HttpsTestServer::reply_with(Reply reply) {
    reply_with([reply](ReceivedRequest const&) { return reply; });
}

void HttpsTestServer::reply_with(std::function<Reply(ReceivedRequest const&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<ReceivedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace norvo_machine::testing

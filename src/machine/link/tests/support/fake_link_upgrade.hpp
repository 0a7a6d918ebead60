/*
 * Reads one HTTP request from a connected stream, then either sends a plain HTTP response and
 * closes, or completes the WebSocket handshake and wraps the stream in a peer. The peer owns the
 * stream from then on and turns frames into Beast messages and back. Failures come back as null,
 * false or an empty optional.
 */
#pragma once

// The fake link server's upgrade answer and peer, one instantiation per carrier in a file of
// its own (each is a long compile).

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "fake_link_server.hpp"

namespace norvo_machine::link::testing::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Puts the error code first in the awaited result instead of throwing it, which is why the calls
// below unpack a tuple.
inline constexpr auto tok = net::as_tuple(net::use_awaitable);

template <class Ws>
class WsPeer final : public Peer {
public:
    explicit WsPeer(Ws ws) : ws_(std::move(ws)) {
        // A message above 64 MiB (67,108,864 bytes) makes read() fail.
        ws_.read_message_max(std::size_t{64} * 1024 * 1024);
    }

    net::awaitable<bool> send(norvo_link::Frame frame) override {
        error_code ec;
        if (auto const* text = std::get_if<std::string>(&frame)) {
            // The text or binary mode stays set on the stream, so both branches set it before
            // writing.
            ws_.text(true);
            auto [wec, n] = co_await ws_.async_write(net::buffer(*text), tok);
            ec = wec;
        } else {
            auto const& bytes = std::get<std::vector<std::uint8_t>>(frame);
            ws_.binary(true);
            auto [wec, n] = co_await ws_.async_write(net::buffer(bytes), tok);
            ec = wec;
        }
        co_return !ec;
    }

    net::awaitable<bool> ping() override {
        // True means the ping was written, not that a pong came back.
        auto [ec] = co_await ws_.async_ping({}, tok);
        co_return !ec;
    }

    net::awaitable<bool> send_raw(std::string bytes) override {
        // Skips WebSocket framing but not TLS, so the bytes need their own frame headers: 0x81
        // 0x02 "hi" is one whole text message.
        auto [ec, n] = co_await net::async_write(ws_.next_layer(), net::buffer(bytes), tok);
        co_return !ec;
    }

    net::awaitable<bool> close(std::uint16_t code, std::string reason) override {
        // Sends the close frame and waits for the other side's; `closed_with` is not filled here,
        // only in read().
        auto [ec] = co_await ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(code), reason), tok);
        co_return !ec;
    }

    net::awaitable<std::optional<norvo_link::Frame>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, tok);
        if (ec) {
            // A close frame without a code, or a connection that just broke, leaves `closed_with`
            // empty.
            if (ec == websocket::error::closed &&
                ws_.reason().code != websocket::close_code::none) {
                closed_with = static_cast<std::uint16_t>(ws_.reason().code);
            }
            co_return std::nullopt;
        }
        if (ws_.got_text()) {
            co_return norvo_link::Frame{beast::buffers_to_string(buffer.data())};
        }
        auto data = buffer.data();
        // A flat_buffer holds the message in one contiguous block, so a pointer and a size cover
        // all of it.
        auto const* p = static_cast<std::uint8_t const*>(data.data());
        co_return norvo_link::Frame{std::vector<std::uint8_t>(p, p + data.size())};
    }

    void drop() override {
        error_code ignored;
        // The lowest layer is the TCP socket for both carriers, so TLS gets no closing alert
        // either.
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

private:
    Ws ws_;
};

template <class Ws, class Next>
net::awaitable<std::unique_ptr<Peer>> answer_upgrade(Next next, UpgradeAnswer const& answer) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, n] = co_await http::async_read(next, buffer, request, tok);
    if (rec) {
        co_return nullptr;
    }
    if (answer.status != 101) {
        http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
        for (auto const& [name, value] : answer.headers) {
            // A repeated name replaces the earlier value, so the last one is sent.
            res.set(name, value);
        }
        res.body() = answer.body;
        // Has to follow the body, as it derives Content-Length from it.
        res.prepare_payload();
        co_await http::async_write(next, res, tok);
        error_code ignored;
        beast::get_lowest_layer(next).close(ignored);
        co_return nullptr;
    }
    Ws ws(std::move(next));
    // Has to be set before the accept, which runs it on the response being sent.
    ws.set_option(websocket::stream_base::decorator(
        [protocol = answer.protocol](websocket::response_type& res) {
            if (protocol) {
                res.set(http::field::sec_websocket_protocol, *protocol);
            }
        }));
    // Takes the request already read above, which has to stay in place until this finishes; only
    // then is it moved into the peer.
    auto [aec] = co_await ws.async_accept(request, tok);
    if (aec) {
        co_return nullptr;
    }
    if (answer.whole_messages) {
        ws.auto_fragment(false);
    }
    auto peer = std::make_unique<WsPeer<Ws>>(std::move(ws));
    peer->request = std::move(request);
    co_return peer;
}

net::awaitable<std::unique_ptr<Peer>> answer_plain(tcp::socket next, UpgradeAnswer const& answer);
net::awaitable<std::unique_ptr<Peer>> answer_tls(beast::ssl_stream<tcp::socket> next,
                                                 UpgradeAnswer const& answer);

}  // namespace norvo_machine::link::testing::detail

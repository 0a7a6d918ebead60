#pragma once

// An exposure's local server and one request through the gate of a `norvo run` child, as the
// server side of its link plays it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "machine/link/tests/support/fake_link_server.hpp"
#include "wire/envelope.hpp"
#include "wire/frame.hpp"

namespace norvo_bench {

constexpr std::size_t GATE_SMALL = 1024;
constexpr std::size_t GATE_CHUNK = 65'536;
constexpr std::uint32_t GATE_SERVER_WINDOW = 262'144;

inline double gate_seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The exposure: one request per connection. GET /small answers 1 KiB, GET /big `big` bytes;
/// any request with a content-length has its body read and dropped, then "ok".
inline boost::asio::awaitable<void> gate_serve_one(boost::asio::ip::tcp::socket socket,
                                                   std::size_t big) {
    boost::asio::streambuf buffer(1 << 20);
    auto [ec, head_end] = co_await boost::asio::async_read_until(
        socket, buffer, "\r\n\r\n", boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
        co_return;
    }
    std::string head(
        boost::asio::buffers_begin(buffer.data()),
        boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_end));
    buffer.consume(head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    std::size_t left = length - std::min(length, buffer.size());
    buffer.consume(buffer.size());
    std::vector<char> block(GATE_CHUNK, 'b');
    while (left > 0) {
        auto [rec, n] = co_await socket.async_read_some(
            boost::asio::buffer(block.data(), std::min(left, block.size())),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (rec) {
            co_return;
        }
        left -= n;
    }
    std::size_t body = 2;
    if (head.starts_with("GET /small ")) {
        body = GATE_SMALL;
    } else if (head.starts_with("GET /big ")) {
        body = big;
    }
    auto answer =
        fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\nconnection: close\r\n\r\n", body);
    if (body == 2) {
        answer += "ok";
        body = 0;
    } else if (body == GATE_SMALL) {
        answer += std::string(GATE_SMALL, 's');
        body = 0;
    }
    if (auto [wec, n] = co_await boost::asio::async_write(
            socket, boost::asio::buffer(answer), boost::asio::as_tuple(boost::asio::use_awaitable));
        wec) {
        co_return;
    }
    for (std::size_t sent = 0; sent < body; sent += block.size()) {
        auto piece = std::min(block.size(), body - sent);
        if (auto [wec, n] = co_await boost::asio::async_write(
                socket, boost::asio::buffer(block.data(), piece),
                boost::asio::as_tuple(boost::asio::use_awaitable));
            wec) {
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Waits for the client's end so the last bytes are not cut by a reset.
    char x = 0;
    (void)co_await socket.async_read_some(boost::asio::buffer(&x, 1),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
}

/// Serves the exposure on `acceptor` until it closes.
inline boost::asio::awaitable<void> gate_serve(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::size_t big) {
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            co_return;
        }
        socket.set_option(boost::asio::ip::tcp::no_delay(true));
        boost::asio::co_spawn(acceptor.get_executor(), gate_serve_one(std::move(socket), big),
                              boost::asio::detached);
    }
}

/// One request through the gate, as the server side of the link plays it.
struct GateExchange {
    std::uint64_t stream;
    std::string method;
    std::string target;
    std::size_t upload = 0;

    unsigned status = 0;
    std::size_t body = 0;
    double seconds = 0;  // from the offer to the answer's FIN
    // From the offer to the acceptance, the answer's head and the finishing reset.
    double accept_seconds = 0;
    double head_seconds = 0;
    double reset_seconds = 0;
    bool ok = false;
};

inline std::string envelope_text(norvo_wire::Body body, std::uint64_t epoch) {
    norvo_wire::Envelope e{.v = 1, .epoch = epoch, .id = std::nullopt, .body = std::move(body)};
    return *e.to_json();
}

inline boost::asio::awaitable<bool> send_text(norvo_machine::link::testing::Peer& peer,
                                              std::string text) {
    co_return co_await peer.send(norvo_link::Frame{std::move(text)});
}

/// Offers stream `x.stream` in `epoch`, sends the request and its body under the machine's
/// credit, credits the answer and acknowledges the finishing reset.
inline boost::asio::awaitable<void> gate_exchange(norvo_machine::link::testing::Peer& peer,
                                                  GateExchange& x, std::uint64_t epoch) {
    auto const id = norvo_wire::StreamId(x.stream);
    auto const t0 = std::chrono::steady_clock::now();
    co_await send_text(
        peer,
        fmt::format(
            R"({{"v":1,"epoch":{},"t":"stream_open","stream":{},"purpose":"http","receive_window":{}}})",
            epoch, x.stream, GATE_SERVER_WINDOW));
    auto body = x.upload > 0 ? fmt::format(R"({{"kind":"length","bytes":{}}})", x.upload)
                             : std::string(R"({"kind":"none"})");
    co_await send_text(
        peer,
        fmt::format(
            R"({{"v":1,"epoch":{},"t":"gate_open","stream":{},"exposure":"web","method":"{}","path_and_query":"{}","headers":[],"body":{}}})",
            epoch, x.stream, x.method, x.target, body));

    // The request body, sent under the machine's credit.
    std::optional<std::uint64_t> window;
    std::uint64_t granted = 0;  // the machine's consumption as last reported
    std::uint64_t charged = 0;
    std::uint64_t seq = 0;
    std::size_t sent = 0;
    bool fin_sent = false;
    std::vector<std::uint8_t> const block(GATE_CHUNK, 'u');
    auto pump = [&]() -> boost::asio::awaitable<bool> {
        while (window && sent < x.upload) {
            auto piece = std::min(GATE_CHUNK, x.upload - sent);
            auto charge = std::max<std::uint64_t>(piece, 1024);
            if (charged + charge > granted + *window) {
                co_return true;
            }
            auto frame =
                norvo_wire::frame::Header{norvo_wire::frame::KIND_DATA, 1, x.stream, seq++}.encode(
                    std::span(block.data(), piece));
            if (!co_await peer.send(norvo_link::Frame{std::move(frame)})) {
                co_return false;
            }
            charged += charge;
            sent += piece;
        }
        if (window && !fin_sent) {
            fin_sent = true;
            auto fin =
                norvo_wire::frame::Header{norvo_wire::frame::KIND_FIN, 1, x.stream, seq}.encode({});
            co_return co_await peer.send(norvo_link::Frame{std::move(fin)});
        }
        co_return true;
    };

    std::uint64_t consumed = 0;  // ours, of the answer
    bool fin = false;
    for (;;) {
        auto m = co_await peer.read();
        if (!m) {
            std::fprintf(stderr, "%s %s: the link ended\n", x.method.c_str(), x.target.c_str());
            co_return;
        }
        if (auto const* bytes = std::get_if<std::vector<std::uint8_t>>(&*m)) {
            auto decoded = norvo_wire::frame::decode(*bytes);
            if (!decoded) {
                co_return;
            }
            auto const* f = std::get_if<norvo_wire::frame::StreamFrame>(&*decoded);
            if (f == nullptr || f->stream != id) {
                continue;
            }
            if (!f->data) {
                fin = true;
                x.seconds = gate_seconds_since(t0);
                continue;
            }
            x.body += f->data->size();
            consumed += std::max<std::size_t>(f->data->size(), 1024);
            co_await send_text(
                peer,
                envelope_text(norvo_wire::FlowCredit{norvo_wire::Channel::stream(id), consumed},
                              epoch));
            continue;
        }
        auto e = norvo_wire::Envelope::from_json(std::get<std::string>(*m));
        if (!e) {
            continue;
        }
        if (std::holds_alternative<norvo_wire::Ping>(e->body)) {
            co_await send_text(peer, envelope_text(norvo_wire::Pong{}, epoch));
        } else if (auto const* a = std::get_if<norvo_wire::StreamAccept>(&e->body)) {
            if (a->stream == id) {
                x.accept_seconds = gate_seconds_since(t0);
                window = a->receive_window.bytes();
                if (!co_await pump()) {
                    co_return;
                }
            }
        } else if (auto const* c = std::get_if<norvo_wire::FlowCredit>(&e->body)) {
            if (c->channel == norvo_wire::Channel::stream(id)) {
                granted = c->consumed;
                if (!co_await pump()) {
                    co_return;
                }
            }
        } else if (auto const* h = std::get_if<norvo_wire::gate::GateHead>(&e->body)) {
            if (h->stream == id) {
                x.head_seconds = gate_seconds_since(t0);
                x.status = h->status;
            }
        } else if (auto const* r = std::get_if<norvo_wire::gate::GateRefused>(&e->body)) {
            if (r->stream == id) {
                std::fprintf(stderr, "the gate refused %s\n", x.target.c_str());
                co_return;
            }
        } else if (auto const* reset = std::get_if<norvo_wire::StreamReset>(&e->body)) {
            if (reset->stream == id) {
                x.reset_seconds = gate_seconds_since(t0);
                co_await send_text(peer, envelope_text(norvo_wire::StreamResetAck{id}, epoch));
                x.ok = fin && reset->code == norvo_wire::ResetCode::Finished;
                if (!x.ok) {
                    std::fprintf(stderr, "%s %s: status %u, %zu bytes, %s, then a reset\n",
                                 x.method.c_str(), x.target.c_str(), x.status, x.body,
                                 fin ? "FIN" : "no FIN");
                }
                co_return;
            }
        }
    }
}

/// The service's folder: one exposure "web" of `port`, opened in the ceiling.
inline void expose_web(std::filesystem::path const& config, std::uint16_t port) {
    std::filesystem::create_directories(config);
    std::ofstream(config / "ceiling.json")
        << fmt::format(R"({{"http": {{"expose": [{}]}}}})", port);
    std::ofstream(config / "exposures.json")
        << fmt::format(R"({{"exposures": [{{"name": "web", "port": {}}}]}})", port);
}

}  // namespace norvo_bench

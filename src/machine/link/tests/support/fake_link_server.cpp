#include "fake_link_server.hpp"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "seal/primitives.hpp"

namespace norvo_machine::link::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto tok = net::as_tuple(net::use_awaitable);

template <class Ws>
class WsPeer final : public Peer {
public:
    explicit WsPeer(Ws ws) : ws_(std::move(ws)) {
        ws_.read_message_max(std::size_t{64} * 1024 * 1024);
    }

    net::awaitable<bool> send(norvo_link::Frame frame) override {
        error_code ec;
        if (auto const* text = std::get_if<std::string>(&frame)) {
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
        auto [ec] = co_await ws_.async_ping({}, tok);
        co_return !ec;
    }

    net::awaitable<bool> close(std::uint16_t code, std::string reason) override {
        auto [ec] = co_await ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(code), reason), tok);
        co_return !ec;
    }

    net::awaitable<std::optional<norvo_link::Frame>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, tok);
        if (ec) {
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
        auto const* p = static_cast<std::uint8_t const*>(data.data());
        co_return norvo_link::Frame{std::vector<std::uint8_t>(p, p + data.size())};
    }

    void drop() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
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
            res.set(name, value);
        }
        res.body() = answer.body;
        res.prepare_payload();
        co_await http::async_write(next, res, tok);
        error_code ignored;
        beast::get_lowest_layer(next).socket().close(ignored);
        co_return nullptr;
    }
    Ws ws(std::move(next));
    ws.set_option(websocket::stream_base::decorator(
        [protocol = answer.protocol](websocket::response_type& res) {
            if (protocol) {
                res.set(http::field::sec_websocket_protocol, *protocol);
            }
        }));
    auto [aec] = co_await ws.async_accept(request, tok);
    if (aec) {
        co_return nullptr;
    }
    auto peer = std::make_unique<WsPeer<Ws>>(std::move(ws));
    peer->request = std::move(request);
    co_return peer;
}

}  // namespace

bool Peer::signature_verifies() const {
    auto key = norvo_seal::unb64(std::string(request["x-norvo-key"]));
    auto sig = norvo_seal::unb64(std::string(request["x-norvo-sig"]));
    if (!key || !sig || key->size() != 32 || sig->size() != 64) {
        return false;
    }
    std::uint64_t ts = 0;
    try {
        ts = std::stoull(std::string(request["x-norvo-ts"]));
    } catch (...) {
        return false;
    }
    // The signed text, written out from the rule rather than taken from the machine's own code.
    std::string text = "norvo.v1 machine-auth\n" + std::string(request[http::field::host]) + "\n" +
                       std::to_string(ts);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
        EVP_PKEY_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                            reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
}

FakeLinkServer::FakeLinkServer(net::io_context& io, std::shared_ptr<net::ssl::context> tls)
    : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), tls_(std::move(tls)) {
    port_ = acceptor_.local_endpoint().port();
}

std::string FakeLinkServer::url(std::string_view host, std::string_view path) const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
}

net::awaitable<std::unique_ptr<Peer>> FakeLinkServer::accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    if (ec) {
        co_return nullptr;
    }
    if (no_delay_) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    beast::tcp_stream stream(std::move(socket));
    if (!tls_) {
        co_return co_await answer_upgrade<websocket::stream<beast::tcp_stream>>(std::move(stream),
                                                                                answer_);
    }
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls_);
    auto [hec] = co_await tls_stream.async_handshake(net::ssl::stream_base::server, tok);
    if (hec) {
        co_return nullptr;
    }
    co_return co_await answer_upgrade<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(tls_stream), answer_);
}

net::awaitable<tcp::socket> FakeLinkServer::accept_silently() {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    co_return std::move(socket);
}

std::shared_ptr<net::ssl::context> server_tls(std::string const& certificate_pem,
                                              std::string const& key_pem) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    ctx->use_certificate_chain(net::buffer(certificate_pem));
    ctx->use_private_key(net::buffer(key_pem), net::ssl::context::pem);
    return ctx;
}

}  // namespace norvo_machine::link::testing

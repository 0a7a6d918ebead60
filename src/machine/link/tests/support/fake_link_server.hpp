#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "link/frame.hpp"

/// A link server on 127.0.0.1 for tests: it accepts one connection at a time, plain or TLS,
/// reads the upgrade request, answers it as told, and lets the test script what the server
/// sends, when it closes, drops or stays silent.
namespace norvo_machine::link::testing {

/// How to answer an upgrade: 101 with the given subprotocol (none: the header is left out),
/// or any other status with its headers and body.
struct UpgradeAnswer {
    unsigned status = 101;
    std::optional<std::string> protocol = "norvo.v1";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    /// Each message in one WebSocket frame, instead of pieces of Beast's 4 KiB write buffer.
    bool whole_messages = false;
};

/// One accepted connection.
class Peer {
public:
    virtual ~Peer() = default;

    /// The upgrade request as it arrived.
    boost::beast::http::request<boost::beast::http::string_body> request;

    /// Whether x-norvo-sig is the Ed25519 signature of x-norvo-key over the link's signed
    /// text for the request's Host and x-norvo-ts.
    bool signature_verifies() const;

    /// Each false when the connection failed.
    virtual boost::asio::awaitable<bool> send(norvo_link::Frame frame) = 0;
    virtual boost::asio::awaitable<bool> ping() = 0;

    /// Writes `bytes` to the connection as they are, in one write: frames made by the test,
    /// several of them or a part of one arriving together.
    virtual boost::asio::awaitable<bool> send_raw(std::string bytes) = 0;
    virtual boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason) = 0;

    /// The next message from the machine; none once the connection closed, with the
    /// machine's close code in `closed_with` when it sent one.
    virtual boost::asio::awaitable<std::optional<norvo_link::Frame>> read() = 0;

    /// Ends the TCP connection without a close frame.
    virtual void drop() = 0;

    std::optional<std::uint16_t> closed_with{};
};

class FakeLinkServer {
public:
    /// Listens on 127.0.0.1, port 0. With `tls` the connection runs TLS with that context.
    explicit FakeLinkServer(boost::asio::io_context& io,
                            std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    std::uint16_t port() const { return port_; }

    /// "ws://{host}:{port}{path}", or wss:// with TLS.
    std::string url(std::string_view host = "localhost",
                    std::string_view path = "/ws/machine") const;

    /// How the next upgrades are answered (101 with norvo.v1 until told otherwise).
    void answer_with(UpgradeAnswer answer) { answer_ = std::move(answer); }

    /// Sends each message at once on the next connections, without waiting to gather small
    /// ones (for measurements; tests keep the system's default).
    void send_at_once() { no_delay_ = true; }

    /// Accepts the next connection and answers its upgrade; none when the upgrade was refused
    /// as told or the connection failed before it.
    boost::asio::awaitable<std::unique_ptr<Peer>> accept();

    /// Accepts the next connection and never answers it.
    boost::asio::awaitable<boost::asio::ip::tcp::socket> accept_silently();

private:
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;
    UpgradeAnswer answer_{};
    bool no_delay_ = false;
};

/// A server TLS context with a certificate for localhost, 127.0.0.1 and ::1 issued by `ca`.
std::shared_ptr<boost::asio::ssl::context> server_tls(std::string const& certificate_pem,
                                                      std::string const& key_pem);

}  // namespace norvo_machine::link::testing

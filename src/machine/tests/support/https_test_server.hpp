#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tls_test_ca.hpp"

namespace norvo_machine::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A request as the server read it; header names as they were sent.
struct ReceivedRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
};

/// What the server answers.
struct Reply {
    unsigned status = 200;
    HeaderList headers{};  // sent as given; content-length is added unless given or chunked
    std::string body{};
    bool chunked = false;
    std::uint64_t generated_bytes = 0;  // when not 0: a body of this many bytes, made while sent
};

/// An HTTP/1.1 server on a loopback port chosen by the system, over TLS with the given
/// certificate or over plain TCP, on a thread of its own. One request per connection.
class HttpsTestServer {
public:
    /// `certificate` null: plain HTTP. `address`: where to listen ("127.0.0.1", "::1").
    explicit HttpsTestServer(Issued const* certificate, std::string const& address = "127.0.0.1");
    ~HttpsTestServer();

    HttpsTestServer(HttpsTestServer const&) = delete;
    HttpsTestServer& operator=(HttpsTestServer const&) = delete;

    std::uint16_t port() const { return port_; }

    /// Every request from now on gets this answer.
    void reply_with(Reply reply);
    void reply_with(std::function<Reply(ReceivedRequest const&)> handler);

    /// From now on, connections are accepted and held open without reading or answering.
    void go_silent() { silent_ = true; }

    std::vector<ReceivedRequest> requests() const;

    std::size_t accepted() const { return accepted_; }

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    void record(ReceivedRequest request);
    std::function<Reply(ReceivedRequest const&)> handler() const;

    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::function<Reply(ReceivedRequest const&)> handler_;
    std::vector<ReceivedRequest> requests_;
    std::vector<boost::asio::ip::tcp::socket> held_;  // server thread only
    std::thread thread_;
};

}  // namespace norvo_machine::testing

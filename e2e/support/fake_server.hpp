#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "e2e/support/process.hpp"
#include "link/frame.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "seal/primitives.hpp"
#include "wire/envelope.hpp"

/// The server, the one thing of the link that lies outside this machine: a TLS WebSocket server
/// on loopback with a throwaway certificate authority, driven by the journey one message at a
/// time. Every call blocks the journey's thread at most its bound.
namespace norvo_e2e {

/// The server's thread: every socket of the fake server lives on it.
class ServerThread {
public:
    ServerThread();
    ~ServerThread();

    boost::asio::io_context& io() { return io_; }

    /// Runs `task` on the server's thread and waits for its value, at most `bound`; none when
    /// the bound passed (the task is left to finish on its own).
    template <class T>
    std::optional<T> run(std::function<boost::asio::awaitable<T>()> task,
                         std::chrono::milliseconds bound = generous) {
        auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (done.wait_for(bound) != std::future_status::ready) {
            return std::nullopt;
        }
        return done.get();
    }

private:
    boost::asio::io_context io_;
    std::optional<std::thread> thread_;
};

/// One received message, as the journey sees it.
struct Received {
    norvo_link::Frame frame;
    std::chrono::steady_clock::time_point at;
};

/// One accepted link. A reader on the server's thread takes every message off the socket as it
/// comes and keeps it, so a journey reads with a bound and never loses one.
class Link {
public:
    Link(std::shared_ptr<ServerThread> thread,
         std::unique_ptr<norvo_machine::link::testing::Peer> peer);
    ~Link();
    Link(Link const&) = delete;
    Link& operator=(Link const&) = delete;

    /// The upgrade request as it came.
    auto const& request() const { return peer_->request; }

    /// Whether the upgrade's signature is the machine key's over the link's signed text.
    bool signature_verifies() const { return peer_->signature_verifies(); }

    /// Sends one envelope; false when it could not be written or the link is gone.
    bool send(norvo_wire::Envelope const& envelope);
    bool send_text(std::string text);
    bool send_binary(std::vector<std::uint8_t> bytes);

    /// The next message not read yet; none once the link closed or when `bound` passed.
    std::optional<Received> read(std::chrono::milliseconds bound = generous);

    /// The next text message whose kind (`variant_name`: "Hello", "CallResult", ...) is `kind`,
    /// and `also` holds for it; the others before it are passed over (and kept in the record).
    std::optional<norvo_wire::Envelope> next(
        std::string_view kind,
        std::function<bool(norvo_wire::Envelope const&)> const& also = nullptr,
        std::chrono::milliseconds bound = generous);

    /// Sends a call with the envelope id `id` and waits for its result.
    std::optional<norvo_wire::CallResult> call(std::uint64_t id, norvo_wire::Call call,
                                               std::chrono::milliseconds bound = generous);

    /// The epoch this link's messages carry (set by `welcome`).
    std::uint64_t epoch = 1;

    /// Waits for hello and answers it with a welcome for `server`; the hello, none when it
    /// did not come.
    std::optional<norvo_wire::Envelope> welcome(std::string server, std::uint64_t epoch = 1);

    /// Waits, at most `bound`, until the machine closes the link: the code of its close frame,
    /// 0 when the link ended without one, none when it is still up at the bound. Messages
    /// still unread are kept.
    std::optional<std::uint16_t> wait_closed(std::chrono::milliseconds bound = generous);

    /// Whether the link has ended (every message before the end can still be read).
    bool closed() const;

    /// Closes with a close frame, or ends the TCP connection without one.
    void close(std::uint16_t code, std::string reason = {});
    void drop();

    /// Whether a `ping` from the machine is answered with a `pong` at once, as a server does
    /// (on by default; the ping is still kept for `read`).
    void answer_pings(bool on);

    /// Every message received so far, in order, with its time from the link's start (long
    /// texts cut, the middle of a long exchange left out), for the dump of a failed journey.
    std::string record() const;

private:
    using Write = std::function<boost::asio::awaitable<bool>()>;

    boost::asio::awaitable<void> read_loop();
    // Runs `write` after the writes queued before it, so that one write is on the socket at a
    // time; false when it failed or did not finish within the bound.
    bool write(Write write);
    // On the server's thread only.
    void queue(Write write, std::shared_ptr<std::promise<bool>> done);
    boost::asio::awaitable<void> write_loop();

    std::shared_ptr<ServerThread> thread_;
    std::unique_ptr<norvo_machine::link::testing::Peer> peer_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> unread_;
    std::vector<std::string> record_;
    bool closed_ = false;
    std::atomic<bool> answer_pings_{true};
    // The writes waiting for the socket; touched on the server's thread only.
    std::deque<std::pair<Write, std::shared_ptr<std::promise<bool>>>> writes_;
    bool writing_ = false;
    bool reader_done_ = false;
    std::optional<std::uint16_t> close_code_;
};

/// The fake server: listens on 127.0.0.1 with a certificate for localhost from its own
/// authority, which the machine is told to trust the way an owner of a self-hosted server
/// would (`norvo run --ca-file`).
class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(FakeServer const&) = delete;
    FakeServer& operator=(FakeServer const&) = delete;

    /// "wss://localhost:{port}/ws/machine".
    std::string url() const;

    std::uint16_t port() const { return server_->port(); }

    /// The authority's certificate, in PEM.
    std::string const& ca_pem() const { return ca_.certificate_pem(); }

    /// Accepts the next link and answers its upgrade; none when none came within `bound`.
    std::unique_ptr<Link> accept(std::chrono::milliseconds bound = generous);

    ServerThread& thread() { return *thread_; }

private:
    std::shared_ptr<ServerThread> thread_;
    norvo_machine::testing::TestCa ca_;
    std::optional<norvo_machine::link::testing::FakeLinkServer> server_;
};

/// A client of the server that seals its calls end to end for the machine, as an SDK does: it
/// holds an X25519 key of its own (every byte `fill`), seals each call under a fresh one-time
/// key for the box key the machine's hello announced, and opens what the machine seals back.
class SealingClient {
public:
    explicit SealingClient(unsigned char fill);

    /// The public key in unpadded base64url, as `norvo pair` takes it.
    std::string key_text() const;

    /// One sealed call: the token to send as the call's payload and the key of its replies.
    struct Sealed {
        std::string token;
        norvo_seal::Key reply_key{};
    };

    /// Seals {"ts": now, "args": `args`} (JSON text) for the call of `tool` on the machine whose
    /// hello is `hello` (its `machine` and `box_key`); none when the hello has no box key.
    std::optional<Sealed> seal(norvo_wire::Hello const& hello, std::string_view tool,
                               std::string_view args) const;

    /// The text of a result the machine sealed back under `reply_key`; none when it does not
    /// open.
    static std::optional<std::string> open_result(norvo_seal::Key const& reply_key,
                                                  std::string_view payload);

private:
    norvo_seal::Key secret_{};
};

/// The kind name of a text message, "" for one that does not read as an envelope.
std::string kind_of(std::string_view text);

}  // namespace norvo_e2e

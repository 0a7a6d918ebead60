/*
 * Runs the server end of a link on one io_context thread while a test drives it with blocking
 * calls from its own thread. An accepted peer becomes a Link, whose read loop files each frame
 * under a mutex, both as a line of the record and as an unread message, and wakes the waiters.
 * Outgoing frames are posted to the server's thread and queued there, so one write loop sends them
 * in order and the queue needs no lock. Links and the server share ownership of the thread, which
 * runs until the last of them is gone.
 */
#include "e2e/support/fake_server.hpp"

#include <ctime>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "seal/replies.hpp"
#include "seal/tests/support/mirror_sealer.hpp"

namespace norvo_e2e {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// How much of a long message the record keeps.
constexpr std::size_t record_cut = 600;

}  // namespace

ServerThread::ServerThread() {
    thread_.emplace([this] {
        // The guard counts as pending work. Without it run() would return at once, before there is
        // a socket, and later posts would never execute.
        auto work = net::make_work_guard(io_);
        io_.run();
    });
}

ServerThread::~ServerThread() {
    // The guard keeps run() from returning by itself, so the join would hang without this stop.
    io_.stop();
    thread_->join();
}

Link::Link(std::shared_ptr<ServerThread> thread,
           std::unique_ptr<norvo_machine::link::testing::Peer> peer)
    : thread_(std::move(thread)), peer_(std::move(peer)) {
    // The coroutine uses this object through `this`, so the object must stay in place and may only
    // go once the loop has ended.
    net::co_spawn(thread_->io(), read_loop(), net::detached);
}

Link::~Link() {
    drop();
    // The reader holds the peer until its read fails.
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, generous, [&] { return reader_done_; });
    }
    // And the writer, which fails fast on the dropped socket.
    norvo_e2e::wait_until([&] {
        std::promise<bool> idle;
        // writing_ belongs to the server's thread, so its value is fetched by a post. The get()
        // blocks until the handler has run, which keeps the captured promise alive for it.
        net::post(thread_->io(), [&] { idle.set_value(!writing_); });
        return idle.get_future().get();
    });
}

net::awaitable<void> Link::read_loop() {
    for (;;) {
        auto frame = co_await peer_->read();
        // Taken after the co_await and released before the next one, so the mutex is never held
        // while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        if (!frame) {
            closed_ = true;
            // A missing close code is stored as 0, so close_code_ has a value whenever closed_ is
            // true. An ended link can thus be told from one that is still up.
            close_code_ = peer_->closed_with.value_or(0);
            reader_done_ = true;
            record_.push_back("(closed with " + std::to_string(*close_code_) + ")");
            changed_.notify_all();
            co_return;
        }
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started_)
                            .count();
        std::string line = std::to_string(ms) + " ms: ";
        if (auto const* text = std::get_if<std::string>(&*frame)) {
            // Only the record is cut. A text of 700 bytes is logged as its first 600 and "... (700
            // bytes)", one of exactly 600 is logged whole, and the unread message keeps
            // everything.
            line += text->size() > record_cut ? text->substr(0, record_cut) + "... (" +
                                                    std::to_string(text->size()) + " bytes)"
                                              : *text;
        } else {
            line += "binary, " +
                    std::to_string(std::get<std::vector<std::uint8_t>>(*frame).size()) + " bytes";
        }
        record_.push_back(std::move(line));
        if (auto const* text = std::get_if<std::string>(&*frame);
            text && answer_pings_ && kind_of(*text) == "Ping") {
            // kind_of() gave "Ping" only because this same text parsed, so the second parse is
            // used unchecked. The pong carries the ping's epoch, not the link's own.
            auto ping = norvo_wire::Envelope::from_json(*text);
            auto pong = norvo_wire::Envelope{.epoch = ping->epoch, .body = norvo_wire::Pong{}};
            // Queued directly because this already is the server's thread: write() would block it
            // while waiting for a promise that only this thread can fulfil. No promise is passed,
            // so a failed pong goes unreported.
            queue(
                [this, pong_text = *pong.to_json()]() -> net::awaitable<bool> {
                    co_return co_await peer_->send(norvo_link::Frame{pong_text});
                },
                nullptr);
        }
        // This moves the frame out, so it must come after the record line and the ping check,
        // which both read it.
        unread_.push_back(
            Received{.frame = std::move(*frame), .at = std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
}

bool Link::send(norvo_wire::Envelope const& envelope) {
    // An envelope that does not serialize gives false before anything is queued.
    auto text = envelope.to_json();
    return text && send_text(std::move(*text));
}

bool Link::send_text(std::string text) {
    return write([this, text = std::move(text)]() -> net::awaitable<bool> {
        co_return co_await peer_->send(norvo_link::Frame{text});
    });
}

bool Link::send_binary(std::vector<std::uint8_t> bytes) {
    return write([this, bytes = std::move(bytes)]() -> net::awaitable<bool> {
        co_return co_await peer_->send(norvo_link::Frame{bytes});
    });
}

void Link::answer_pings(bool on) { answer_pings_ = on; }

// Call this from the test's thread only. On the server's thread the wait would block the very loop
// that has to do the write.
bool Link::write(Write write) {
    // Shared between this call and the queue entry, so the write loop can still fulfil it after
    // the wait below has given up.
    auto done = std::make_shared<std::promise<bool>>();
    auto sent = done->get_future();
    net::post(thread_->io(), [this, write = std::move(write), done]() mutable {
        queue(std::move(write), std::move(done));
    });
    // Giving up does not cancel the write. It stays queued and may still reach the socket after
    // false was returned.
    if (sent.wait_for(generous) != std::future_status::ready) {
        return false;
    }
    return sent.get();
}

void Link::queue(Write write, std::shared_ptr<std::promise<bool>> done) {
    writes_.emplace_back(std::move(write), std::move(done));
    // A running loop picks up the new entry by itself. Starting a second one would put two writes
    // on the socket at once.
    if (!writing_) {
        writing_ = true;
        net::co_spawn(thread_->io(), write_loop(), net::detached);
    }
}

net::awaitable<void> Link::write_loop() {
    while (!writes_.empty()) {
        // Moved into locals of this coroutine because the awaited write refers to the closure's
        // captures, which must live until it finishes.
        auto [write, done] = std::move(writes_.front());
        writes_.pop_front();
        bool const ok = co_await write();
        if (done) {
            done->set_value(ok);
        }
    }
    // Nothing suspends between the empty check and this line, so queue(), on the same thread,
    // cannot add an entry in between that no loop would send.
    writing_ = false;
}

std::optional<Received> Link::read(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Unread messages come before the closed state: after the end they are still handed out one by
    // one, and only an empty queue gives none. On a closed link this wait returns at once.
    changed_.wait_for(lock, bound, [&] { return !unread_.empty() || closed_; });
    if (unread_.empty()) {
        return std::nullopt;
    }
    auto next = std::move(unread_.front());
    unread_.pop_front();
    return next;
}

std::optional<norvo_wire::Envelope> Link::next(
    std::string_view kind, std::function<bool(norvo_wire::Envelope const&)> const& also,
    std::chrono::milliseconds bound) {
    // The deadline is fixed once, so passed-over messages do not extend the wait. With a bound of
    // 1000 ms and an unrelated message after 300 ms, the next read gets about 700 ms.
    auto const until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        auto got = read(left);
        if (!got) {
            return std::nullopt;
        }
        auto const* text = std::get_if<std::string>(&got->frame);
        if (!text) {
            continue;
        }
        auto envelope = norvo_wire::Envelope::from_json(*text);
        if (!envelope) {
            // A message the wire's reader refuses is skipped, and the reason kept for the report.
            std::lock_guard lock(mutex_);
            record_.push_back(
                "(the reader refused the message above: " + envelope.error().message() + ")");
            continue;
        }
        // A message that does not match has already left the unread queue, so a later call cannot
        // find it. Wait for messages in the order they arrive.
        if (norvo_wire::variant_name(envelope->body) == kind && (!also || also(*envelope))) {
            return std::move(*envelope);
        }
    }
}

std::optional<norvo_wire::CallResult> Link::call(std::uint64_t id, norvo_wire::Call call,
                                                 std::chrono::milliseconds bound) {
    if (!send(norvo_wire::Envelope{.epoch = epoch, .id = id, .body = std::move(call)})) {
        return std::nullopt;
    }
    // Results with other ids are consumed on the way, so of two calls in flight, waiting for the
    // later answer first loses the earlier one.
    auto answer = next(
        "CallResult", [id](norvo_wire::Envelope const& e) { return e.id == id; }, bound);
    if (!answer) {
        return std::nullopt;
    }
    return std::get<norvo_wire::CallResult>(answer->body);
}

std::optional<norvo_wire::Envelope> Link::welcome(std::string server, std::uint64_t epoch_) {
    auto hello = next("Hello");
    if (!hello) {
        return std::nullopt;
    }
    // Set before the welcome goes out, because call() stamps its envelopes with this member.
    epoch = epoch_;
    if (!send(norvo_wire::Envelope{.epoch = epoch,
                                   .body = norvo_wire::Welcome{.server = std::move(server)}})) {
        return std::nullopt;
    }
    return hello;
}

std::optional<std::uint16_t> Link::wait_closed(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return closed_; });
    return closed_ ? close_code_ : std::nullopt;
}

bool Link::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Link::close(std::uint16_t code, std::string reason) {
    // Goes through the write queue, so frames sent earlier leave before the close frame. The
    // outcome of the write is not reported.
    write([this, code, reason = std::move(reason)]() -> net::awaitable<bool> {
        co_return co_await peer_->close(code, reason);
    });
}

void Link::drop() {
    std::promise<void> done;
    // Posted past the write queue, so that a write stuck on the socket cannot hold it up.
    net::post(thread_->io(), [&] {
        peer_->drop();
        done.set_value();
    });
    done.get_future().wait_for(generous);
}

std::string Link::record() const {
    std::lock_guard lock(mutex_);
    // A long exchange keeps its start and its end, where a failure shows.
    constexpr std::size_t head = 40;
    constexpr std::size_t tail = 120;
    std::ostringstream text;
    for (std::size_t i = 0; i < record_.size(); ++i) {
        if (i == head && record_.size() > head + tail) {
            text << "... (" << record_.size() - head - tail << " messages left out)\n";
            i = record_.size() - tail;
        }
        text << record_[i] << '\n';
    }
    return text.str();
}

FakeServer::FakeServer() : thread_(std::make_shared<ServerThread>()) {
    auto issued = ca_.issue();
    server_.emplace(thread_->io(), norvo_machine::link::testing::server_tls(issued.certificate_pem,
                                                                            issued.key_pem));
}

FakeServer::~FakeServer() {
    // The listener goes on the thread whose accept may still wait on it.
    std::promise<void> done;
    net::post(thread_->io(), [&] {
        server_.reset();
        done.set_value();
    });
    // Waits without a bound, since the handler uses both `done` on this stack and server_, and
    // neither may go before it has run.
    done.get_future().wait();
}

std::string FakeServer::url() const { return server_->url("localhost"); }

std::unique_ptr<Link> FakeServer::accept(std::chrono::milliseconds bound) {
    using PeerPtr = std::unique_ptr<norvo_machine::link::testing::Peer>;
    auto peer = thread_->run<PeerPtr>(
        [this]() -> net::awaitable<PeerPtr> { co_return co_await server_->accept(); }, bound);
    // The outer optional is empty when the bound passed, and the inner pointer is null when the
    // accept itself yielded no peer.
    if (!peer || !*peer) {
        return nullptr;
    }
    return std::make_unique<Link>(thread_, std::move(*peer));
}

SealingClient::SealingClient(unsigned char fill) : secret_(norvo_seal::testing::key_of(fill)) {}

std::string SealingClient::key_text() const {
    return norvo_seal::b64(norvo_seal::x25519_public(secret_));
}

std::optional<SealingClient::Sealed> SealingClient::seal(norvo_wire::Hello const& hello,
                                                         std::string_view tool,
                                                         std::string_view args) const {
    if (!hello.box_key) {
        return std::nullopt;
    }
    auto box = norvo_seal::unb64_key(*hello.box_key);
    norvo_seal::Key ephemeral{};
    // RAND_bytes returns 1 only on success. Any other result ends here, so no call is sealed under
    // the zeroed initial key.
    if (!box || RAND_bytes(ephemeral.data(), static_cast<int>(ephemeral.size())) != 1) {
        return std::nullopt;
    }
    // `args` is pasted in unescaped and must itself be valid JSON. The doubled braces are fmt's
    // escapes: {"a":1} at time 1700000000 gives {"ts":1700000000,"args":{"a":1}}.
    auto const plaintext = fmt::format(R"({{"ts":{},"args":{}}})", std::time(nullptr), args);
    auto call = norvo_seal::testing::seal_call(
        secret_, ephemeral, *box, norvo_seal::CallBinding{hello.machine, tool}, plaintext);
    return Sealed{.token = std::move(call.token), .reply_key = call.reply_key};
}

std::optional<std::string> SealingClient::open_result(norvo_seal::Key const& reply_key,
                                                      std::string_view payload) {
    return norvo_seal::testing::open_reply(reply_key, norvo_seal::Replies::result_nonce(), payload);
}

std::string kind_of(std::string_view text) {
    auto envelope = norvo_wire::Envelope::from_json(text);
    return envelope ? std::string(norvo_wire::variant_name(envelope->body)) : std::string();
}

}  // namespace norvo_e2e

#include "machine/link/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/assert.hpp"
#include "base/utf8.hpp"
#include "link/receive.hpp"
#include "machine/link/address.hpp"
#include "machine/link/read_buffer.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto tok = net::as_tuple(net::use_awaitable);

// The most of a refused answer's body that is kept.
constexpr std::size_t refusal_body_bytes = 4096;

using RecvResult = std::expected<norvo_link::Frame, CarrierError>;

CarrierError from_beast(error_code const& ec) {
    if (ec == websocket::error::closed || ec == net::error::eof ||
        ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated) {
        return CarrierError::closed();
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
        ec == websocket::condition::protocol_violation ||
        ec == websocket::condition::handshake_failed) {
        return CarrierError::protocol(ec.message());
    }
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category() ||
        ec.category() == net::error::get_netdb_category() ||
        ec.category() == net::error::get_addrinfo_category()) {
        return CarrierError::io_error(std::error_code(ec.value(), std::system_category()),
                                      ec.message());
    }
    return CarrierError::io_error({}, ec.message());
}

bool header_name_ok(std::string_view name) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               specials.find(c) != std::string_view::npos;
    });
}

CarrierError refusal(websocket::response_type const& res) {
    std::optional<std::string> location;
    if (auto it = res.find(http::field::location); it != res.end() && visible_ascii(it->value())) {
        location = std::string(it->value());
    }
    std::optional<std::string> reason;
    auto type = res.find(http::field::content_type);
    if (type != res.end() && type->value().find("json") != std::string_view::npos &&
        !res.body().empty()) {
        std::string_view body = res.body();
        reason = norvo_base::utf8::lossy(body.substr(0, std::min(body.size(), refusal_body_bytes)));
    }
    return CarrierError::refused(static_cast<std::uint16_t>(res.result_int()), std::move(location),
                                 std::move(reason));
}

// What the layer under the WebSocket tells of its reads.
struct ReadWatch {
    virtual ~ReadWatch() = default;

    // A read begins that will most likely wait: the one before returned less than it asked
    // for, so the connection had nothing more to give then.
    virtual void read_waits() = 0;

    // Counts reads begun (and whatever else the owner does).
    std::uint64_t progress = 0;
};

// The layer under the WebSocket: passes reads and writes through, except that while it holds,
// the messages written are kept and then handed to the connection in one write. Writes made
// while a held run is being written (a pong the reader answers) wait behind it in order.
template <class Next>
class Gather {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class Arg, class... Args>

    requires(!std::is_same_v<std::decay_t<Arg>, Gather>) explicit Gather(Arg&& arg, Args&&... args)
        : next_(std::forward<Arg>(arg), std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }

    Next& next_layer() noexcept { return next_; }

    Next const& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(Buffers const& buffers, Token&& token) {
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, Buffers const& b) {
                if (watch_ == nullptr) {
                    next_.async_read_some(b, std::move(handler));
                    return;
                }
                ++watch_->progress;
                if (drained_) {
                    watch_->read_waits();
                }
                auto const asked = net::buffer_size(b);
                auto slot = net::get_associated_cancellation_slot(handler);
                auto ex = net::get_associated_executor(handler, get_executor());
                next_.async_read_some(
                    b, net::bind_cancellation_slot(
                           slot, net::bind_executor(ex, [this, asked, h = std::move(handler)](
                                                            error_code ec, std::size_t n) mutable {
                               drained_ = ec || n < asked;
                               std::move(h)(ec, n);
                           })));
            },
            token, buffers);
    }

    /// Tells `watch` of the reads from now on; it must outlive them.
    void watch_reads(ReadWatch* watch) { watch_ = watch; }

    template <class Buffers, class Token>
    auto async_write_some(Buffers const& buffers, Token&& token) {
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, Buffers const& b) {
                if (broken_) {
                    // The connection failed under a held run: what comes after fails as it does
                    // after any failed write.
                    net::post(get_executor(),
                              net::append(std::move(handler),
                                          error_code{net::error::operation_aborted}, 0));
                    return;
                }
                if (!holding_ && !flushing_) {
                    // Counted, so that a write at once never cuts into one under way (a pong
                    // or a close the reader writes).
                    ++writing_;
                    auto slot = net::get_associated_cancellation_slot(handler);
                    auto ex = net::get_associated_executor(handler, get_executor());
                    next_.async_write_some(
                        b,
                        net::bind_cancellation_slot(
                            slot, net::bind_executor(ex, [this, h = std::move(handler)](
                                                             error_code ec, std::size_t n) mutable {
                                --writing_;
                                std::move(h)(ec, n);
                            })));
                    return;
                }
                auto const n = net::buffer_size(b);
                auto const at = held_.size();
                held_.resize(at + n);
                net::buffer_copy(net::buffer(held_.data() + at, n), b);
                net::post(get_executor(), net::append(std::move(handler), error_code{}, n));
            },
            token, buffers);
    }

    /// From now on keeps what is written, until `flush`.
    void hold() { holding_ = true; }

    /// Whether a message may be written at once: nothing is held, flushed or being written,
    /// and no write failed.
    bool at_once() const {
        return !holding_ && !flushing_ && !broken_ && writing_ == 0 && held_.empty();
    }

    /// Writes one whole WebSocket frame at once, after `at_once`: the socket takes what it can
    /// of `head` and `payload` now, in one write and without waiting, and the rest is kept, for
    /// `flush`, with whatever is written after it. Fails only when the socket failed; what is
    /// written after that fails as it does after a failed flush, as the WebSocket's own writes
    /// do after one of theirs failed.
    void put_frame(std::span<std::uint8_t const> head, std::span<std::uint8_t const> payload,
                   error_code& ec) {
        std::array<net::const_buffer, 2> const pieces{net::buffer(head.data(), head.size()),
                                                      net::buffer(payload.data(), payload.size())};
        put(pieces, ec);
        if (ec) {
            broken_ = true;
            held_.clear();
        }
    }

    template <class Buffers>
    std::size_t write_some(Buffers const& buffers, error_code& ec) {
        return put(buffers, ec);
    }

    template <class Buffers>
    std::size_t write_some(Buffers const& buffers) {
        error_code ec;
        auto const n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    // The socket takes what it can of `buffers` now, and the rest is kept.
    template <class Buffers>
    std::size_t put(Buffers const& buffers, error_code& ec) {
        ec = {};
        auto const size = net::buffer_size(buffers);
        std::size_t n = 0;
        if (held_.empty()) {
            n = next_.write_some(buffers, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                ec = {};
                n = 0;
            }
            if (ec) {
                return n;
            }
        }
        if (n < size) {
            auto const at = held_.size();
            held_.resize(at + size - n);
            beast::buffers_suffix<Buffers> rest(buffers);
            rest.consume(n);
            net::buffer_copy(net::buffer(held_.data() + at, size - n), rest);
        }
        return size;
    }

public:
    // The WebSocket's checks want a reading half beside the writing one; its reads are never
    // made without waiting.
    template <class Buffers>
    std::size_t read_some(Buffers const&, error_code& ec) {
        ec = net::error::operation_not_supported;
        return 0;
    }

    template <class Buffers>
    std::size_t read_some(Buffers const& buffers) {
        error_code ec;
        read_some(buffers, ec);
        throw boost::system::system_error(ec);
    }

    /// The bytes kept so far.
    std::size_t held() const { return held_.size(); }

    /// Writes what was kept, and what is written meanwhile, in one write each turn. The bytes
    /// written before a failure come with it.
    /// The writes end early, as `operation_aborted`, when `slot` is emitted; without a slot they
    /// are cancelled as the awaiting coroutine is.
    net::awaitable<std::pair<error_code, std::size_t>> flush(net::cancellation_slot slot = {}) {
        holding_ = false;
        flushing_ = true;
        std::size_t total = 0;
        error_code failed;
        while (!held_.empty()) {
            out_.clear();
            out_.swap(held_);
            std::tuple<error_code, std::size_t> wrote;
            if (slot.is_connected()) {
                wrote = co_await net::async_write(next_, net::buffer(out_), whole,
                                                  net::bind_cancellation_slot(slot, tok));
            } else {
                wrote = co_await net::async_write(next_, net::buffer(out_), whole, tok);
            }
            auto [ec, n] = wrote;
            total += n;
            if (ec) {
                failed = ec;
                broken_ = true;
                held_.clear();
                break;
            }
        }
        flushing_ = false;
        if (out_.capacity() > reuse_bytes) {
            std::vector<char>().swap(out_);
        }
        if (held_.capacity() > reuse_bytes) {
            std::vector<char>().swap(held_);
        }
        co_return std::pair{failed, total};
    }

private:
    // Asks for all that is left in each write, where Asio's own condition would cut a run
    // into writes of 64 KiB.
    static std::size_t whole(error_code const& ec, std::size_t) {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }

    // A buffer grown past this by a large run is let go rather than kept for the next.
    static constexpr std::size_t reuse_bytes = 256 * 1024;

    Next next_;
    ReadWatch* watch_ = nullptr;
    // Whether the last read returned less than it asked for. Unknown before the first: the
    // handshake's reads may have left messages behind.
    bool drained_ = false;
    std::vector<char> held_{};
    std::vector<char> out_{};
    // Writes passed to the connection and not yet completed.
    std::size_t writing_ = 0;
    bool holding_ = false;
    bool flushing_ = false;
    bool broken_ = false;
};

template <class Next>
void teardown(beast::role_type role, Gather<Next>& s, error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

// How long the end of a connection may take once a close frame went out: after the machine
// refused a broken frame, a server that neither answers nor ends the connection would otherwise
// hold the read until the silence timeout.
constexpr auto teardown_bound = std::chrono::seconds{2};

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gather<Next>& s, Handler&& handler) {
    using websocket::async_teardown;

    struct Bound {
        explicit Bound(typename Gather<Next>::executor_type ex) : timer(ex, teardown_bound) {}

        net::steady_timer timer;
        bool done = false;
        bool cut = false;
    };

    // The timer and the teardown complete on the connection's executor, so a cut that comes
    // after the teardown's end sees `done` and leaves the connection alone.
    auto bound = std::make_shared<Bound>(s.get_executor());
    bound->timer.async_wait([&s, bound](error_code ec) {
        if (ec || bound->done) {
            return;
        }
        bound->cut = true;
        error_code ignored;
        beast::get_lowest_layer(s).close(ignored);
    });
    async_teardown(role, s.next_layer(),
                   [bound, h = std::forward<Handler>(handler)](error_code ec) mutable {
                       bound->done = true;
                       bound->timer.cancel();
                       // Cut short, the end is as good as the peer's: the read then reports
                       // why the connection was closed, not that its socket went away.
                       std::move(h)(bound->cut ? error_code{} : ec);
                   });
}

template <class Ws>
struct Connection final : ReadWatch {
    explicit Connection(Ws&& s)
        : ws(std::move(s)), ready(ws.get_executor(), 1), room(ws.get_executor(), 1) {
        ws.next_layer().watch_reads(this);
    }

    // The stream's insides outlive it while an operation is under way.
    ~Connection() override { ws.next_layer().watch_reads(nullptr); }

    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // Hands the queued messages over to whoever waits for them.
    void tell() {
        if (untold == 0) {
            return;
        }
        untold = 0;
        ready.try_send(error_code{});
        if (auto w = waiter.lock()) {
            w->fire();
        }
    }

    void read_waits() override { tell(); }

    Ws ws;
    // The messages read and not yet taken, in order; an error, if any, is the last. The
    // channels only signal: `ready` that messages were handed over, `room` that one was taken,
    // so a cancelled wait on either loses no message.
    std::deque<RecvResult> queued;
    std::size_t queued_bytes = 0;
    net::experimental::channel<void(error_code)> ready;
    net::experimental::channel<void(error_code)> room;
    ReadBuffer buffer{};
    // The reader told when messages are handed over, between its polls.
    std::weak_ptr<norvo_link::Wake> waiter{};
    // Messages queued since the reader was last told. They are handed over together once the
    // read loop goes to the connection for more or stops making progress, so that the
    // messages one read of the connection brought are taken in one turn.
    std::size_t untold = 0;
    std::uint64_t progress_seen = 0;
    bool looking = false;
    bool reading = false;
    bool ended = false;
    bool closing = false;
};

// Sets the kind of the message `frame` is on `ws` and gives its bytes.
template <class Ws>
net::const_buffer message_of(Ws& ws, norvo_link::Frame const& frame) {
    if (auto const* text = std::get_if<std::string>(&frame)) {
        ws.text(true);
        return net::buffer(*text);
    }
    ws.binary(true);
    return net::buffer(std::get<std::vector<std::uint8_t>>(frame));
}

// The most bytes the WebSocket masks in one go, in its write buffer.
constexpr std::size_t write_buffer_bytes = 131072;

// A fresh masking key from the WebSocket's own generator, never zero, as its own writes draw.
detail::MaskKey mask_key() {
    auto const next = websocket::detail::make_prng(true);
    std::uint32_t key = 0;
    while (key == 0) {
        key = next();
    }
    return {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
            static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
}

// Writes `frame` to a plain connection at once, where `Gather::at_once` allows it, as the one
// frame the WebSocket would write for it: masked in its own bytes, which the carrier owns,
// instead of copied into the WebSocket's buffer and masked there, and sent in one write of the
// socket with its head, what the socket does not take kept. Leaves `frame`'s bytes masked.
template <class Ws>
void write_at_once(Ws& ws, norvo_link::Frame& frame, error_code& ec) {
    bool const text = std::holds_alternative<std::string>(frame);
    auto const bytes = std::visit(
        [](auto& f) {
            return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(f.data()), f.size());
        },
        frame);
    auto const key = mask_key();
    std::array<std::uint8_t, detail::client_head_most> head{};
    auto const n = detail::client_frame_head(head, text, bytes.size(), key);
    detail::mask(bytes, key);
    ws.next_layer().put_frame(std::span<std::uint8_t const>(head.data(), n), bytes, ec);
}

// Read ahead: further messages are read while fewer than these are waiting to be taken (one
// message always may be, whatever its size).
constexpr std::size_t read_ahead_messages = 64;
constexpr std::size_t read_ahead_bytes = 64 * 1024;

std::size_t size_of(RecvResult const& r) {
    return r ? std::visit([](auto const& f) { return f.size(); }, *r) : 0;
}

template <class Ws>
bool full(Connection<Ws> const& c) {
    return !c.queued.empty() &&
           (c.queued.size() >= read_ahead_messages || c.queued_bytes >= read_ahead_bytes);
}

// Looks again after the handlers queued now have run: a read loop that made no progress
// meanwhile waits on the connection, and what it queued is handed over.
template <class Ws>
void look_later(std::shared_ptr<Connection<Ws>> const& c) {
    if (c->looking) {
        return;
    }
    c->looking = true;
    c->progress_seen = c->progress;
    net::defer(c->ws.get_executor(), [c] {
        c->looking = false;
        if (c->untold == 0) {
            return;
        }
        if (c->progress == c->progress_seen) {
            c->tell();
        } else {
            look_later(c);
        }
    });
}

// Closes the connection when the last half lets go, which ends a read still under way.
template <class Ws>
struct Holder {
    explicit Holder(std::shared_ptr<Connection<Ws>> connection) : c(std::move(connection)) {}

    Holder(Holder const&) = delete;
    Holder& operator=(Holder const&) = delete;

    std::shared_ptr<Connection<Ws>> c;

    ~Holder() {
        error_code ignored;
        c->ready.close();
        c->room.close();
        beast::get_lowest_layer(c->ws).close(ignored);
    }
};

// Reads messages into the queue, ahead of the reader while little waits there: a read cannot
// be abandoned halfway, so a cancelled `recv` leaves the message to the next one.
template <class Ws>
net::awaitable<void> read_loop(std::shared_ptr<Connection<Ws>> c) {
    for (;;) {
        c->buffer.clear();
        auto [ec, n] = co_await c->ws.async_read(c->buffer, tok);
        RecvResult result;
        bool last = false;
        if (ec) {
            last = true;
            if (ec == websocket::error::closed &&
                c->ws.reason().code != websocket::close_code::none) {
                auto const& r = c->ws.reason();
                result = std::unexpected(CarrierError::closed(static_cast<std::uint16_t>(r.code),
                                                              std::string(r.reason.c_str())));
            } else {
                result = std::unexpected(from_beast(ec));
            }
        } else {
            result = c->buffer.take_message(c->ws.got_text());
        }
        while (full(*c)) {
            c->tell();
            auto [rec] = co_await c->room.async_receive(tok);
            if (rec) {
                co_return;
            }
        }
        c->queued_bytes += size_of(result);
        c->queued.push_back(std::move(result));
        ++c->untold;
        ++c->progress;
        if (last) {
            c->tell();
            co_return;
        }
        look_later(c);
    }
}

template <class Ws>
class WsRecv final : public RecvHalf {
public:
    explicit WsRecv(std::shared_ptr<Holder<Ws>> h) : h_(std::move(h)) {}

    net::awaitable<RecvResult> recv() override {
        auto c = h_->c;
        if (c->ended) {
            co_return std::unexpected(CarrierError::closed());
        }
        start(*c);
        for (;;) {
            if (!c->queued.empty()) {
                co_return take(*c);
            }
            auto [ec] = co_await c->ready.async_receive(tok);
            if (ec) {
                co_return std::unexpected(
                    ec == net::error::operation_aborted ? from_beast(ec) : CarrierError::closed());
            }
            // Raced and lost: the message stays queued for the next receive.
            auto const state = co_await net::this_coro::cancellation_state;
            if (state.cancelled() != net::cancellation_type::none) {
                co_return std::unexpected(from_beast(error_code{net::error::operation_aborted}));
            }
        }
    }

    std::optional<RecvResult> poll(norvo_link::WakePtr const& wake) override {
        auto& c = *h_->c;
        if (c.ended) {
            return RecvResult(std::unexpected(CarrierError::closed()));
        }
        start(c);
        if (!c.queued.empty()) {
            return take(c);
        }
        c.waiter = wake;
        return std::nullopt;
    }

private:
    void start(Connection<Ws>& c) {
        if (!c.reading) {
            c.reading = true;
            net::co_spawn(c.ws.get_executor(), read_loop(h_->c), [](std::exception_ptr) {});
        }
    }

    static RecvResult take(Connection<Ws>& c) {
        auto result = std::move(c.queued.front());
        c.queued.pop_front();
        c.queued_bytes -= size_of(result);
        if (c.untold > c.queued.size()) {
            c.untold = c.queued.size();
        }
        c.room.try_send(error_code{});
        if (!result) {
            c.ended = true;
        }
        return result;
    }

    std::shared_ptr<Holder<Ws>> h_;
};

template <class Ws>
class WsSend final : public CarrierSend {
public:
    explicit WsSend(std::shared_ptr<Holder<Ws>> h) : h_(std::move(h)) {}

    net::awaitable<std::expected<void, CarrierError>> send_frame(norvo_link::Frame frame) override {
        auto c = h_->c;
        if (c->closing) {
            co_return std::unexpected(CarrierError::closed());
        }
        if constexpr (plain) {
            // With nothing else being written, the message goes to the socket at once, as one
            // frame in one write. A stream's data frame is larger than one write of Asio's
            // (64 KiB): written in turns, its last bytes would wait for a turn of the scheduler
            // and reach the peer as a segment of their own.
            auto& gather = c->ws.next_layer();
            if (gather.at_once() && c->ws.is_open()) {
                error_code ec;
                write_at_once(c->ws, frame, ec);
                if (!ec && gather.held() > 0) {
                    std::tie(ec, std::ignore) = co_await gather.flush();
                }
                if (ec) {
                    co_return std::unexpected(from_beast(ec));
                }
                recycle(frame);
                co_return std::expected<void, CarrierError>{};
            }
        }
        auto [ec, n] = co_await c->ws.async_write(message_of(c->ws, frame), tok);
        if (ec) {
            co_return std::unexpected(from_beast(ec));
        }
        recycle(frame);
        co_return std::expected<void, CarrierError>{};
    }

    bool gathers() const override { return true; }

    // Small messages are written into the layer below and handed to the connection together;
    // one larger than a run goes on its own, after the run before it.
    net::awaitable<norvo_link::SentAll> send_all(std::vector<norvo_link::Frame> frames) override {
        co_await net::this_coro::throw_if_cancelled(false);
        norvo_link::SentAll out;
        auto c = h_->c;
        auto& gather = c->ws.next_layer();
        std::vector<std::size_t> ends;  // where each held message ends in the held bytes
        std::optional<CarrierError> failed;
        for (auto& frame : frames) {
            auto const size = std::visit([](auto const& f) { return f.size(); }, frame);
            if (!ends.empty() && gather.held() + size > run_bytes) {
                failed = co_await flush(gather, ends, out);
                if (failed) {
                    break;
                }
            }
            bool const held = size <= run_bytes;
            if (held && ends.empty()) {
                gather.hold();
            }
            auto sent = co_await send_frame(std::move(frame));
            if (!sent) {
                // The messages held before it go first, and fail first if they fail.
                if (!ends.empty()) {
                    failed = co_await flush(gather, ends, out);
                } else if (held) {
                    (void)co_await gather.flush();
                }
                if (!failed) {
                    failed = std::move(sent.error());
                }
                break;
            }
            if (held) {
                ends.push_back(gather.held());
            } else {
                ++out.taken;
            }
        }
        if (!failed && !ends.empty()) {
            failed = co_await flush(gather, ends, out);
        }
        if (failed) {
            out.result = std::unexpected(failed->to_link());
        }
        co_return out;
    }

    net::awaitable<std::expected<void, norvo_link::CarrierError>> send(
        norvo_link::Frame frame) override {
        auto sent = co_await send_frame(std::move(frame));
        if (!sent) {
            co_return std::unexpected(sent.error().to_link());
        }
        co_return std::expected<void, norvo_link::CarrierError>{};
    }

    // The write itself is bound to `slot`, without a coroutine of its own.
    net::awaitable<std::expected<void, norvo_link::CarrierError>> send_under(
        norvo_link::Frame frame, net::cancellation_slot slot) override {
        auto c = h_->c;
        if (c->closing) {
            co_return std::unexpected(CarrierError::closed().to_link());
        }
        if constexpr (plain) {
            // A small message on a connection with nothing else being written goes to the
            // socket at once, without a turn of the scheduler; what the socket does not take
            // then is written after it, as a held run is.
            auto& gather = c->ws.next_layer();
            auto const size = std::visit([](auto const& f) { return f.size(); }, frame);
            if (size <= run_bytes && gather.at_once() && c->ws.is_open()) {
                error_code ec;
                write_at_once(c->ws, frame, ec);
                if (ec) {
                    co_return std::unexpected(from_beast(ec).to_link());
                }
                if (gather.held() > 0) {
                    auto [fec, n] = co_await gather.flush(slot);
                    if (fec) {
                        co_return std::unexpected(from_beast(fec).to_link());
                    }
                }
                co_return std::expected<void, norvo_link::CarrierError>{};
            }
        }
        auto [ec, n] = co_await c->ws.async_write(message_of(c->ws, frame),
                                                  net::bind_cancellation_slot(slot, tok));
        if (ec) {
            co_return std::unexpected(from_beast(ec).to_link());
        }
        co_return std::expected<void, norvo_link::CarrierError>{};
    }

    net::awaitable<std::expected<void, CarrierError>> close(std::uint16_t code,
                                                            std::string reason) override {
        auto c = h_->c;
        if (c->closing || !c->ws.is_open()) {
            co_return std::unexpected(CarrierError::closed());
        }
        c->closing = true;
        auto [ec] = co_await c->ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(code), reason), tok);
        if (ec) {
            co_return std::unexpected(from_beast(ec));
        }
        co_return std::expected<void, CarrierError>{};
    }

private:
    // A binary message written (a stream's frame, whose bytes the socket or the held run has
    // taken) gives its room back, for a frame read or made next on this thread.
    static void recycle(norvo_link::Frame& frame) {
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&frame)) {
            norvo_link::give_frame_bytes(std::move(*bytes));
        }
    }

    // The most bytes of messages held for one write.
    static constexpr std::size_t run_bytes = 64 * 1024;

    static constexpr bool plain = std::is_same_v<Ws, websocket::stream<Gather<tcp::socket>>>;

    // Writes the held run; counts the messages written whole.
    template <class G>
    static net::awaitable<std::optional<CarrierError>> flush(G& gather,
                                                             std::vector<std::size_t>& ends,
                                                             norvo_link::SentAll& out) {
        auto [ec, n] = co_await gather.flush();
        for (auto end : ends) {
            if (end <= n) {
                ++out.taken;
            }
        }
        ends.clear();
        if (ec) {
            co_return from_beast(ec);
        }
        co_return std::nullopt;
    }

    std::shared_ptr<Holder<Ws>> h_;
};

// The opening handshake and the subprotocol check, the same over both streams.
template <class Ws>
net::awaitable<std::expected<Link, CarrierError>> upgrade(Ws ws, Dial const& d, Address const& a,
                                                          std::string target) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.read_message_max(d.max_size);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(write_buffer_bytes);  // masks a 64 KiB frame in one go, not sixteen
    std::string protocol(d.protocol);
    ws.set_option(websocket::stream_base::decorator(
        [protocol, headers = d.headers](websocket::request_type& req) {
            req.set(http::field::sec_websocket_protocol, protocol);
            for (auto const& h : headers) {
                req.set(h.name, h.value);
            }
        }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, a.authority, target, tok);
    if (ec == websocket::error::upgrade_declined) {
        co_return std::unexpected(refusal(res));
    }
    if (ec) {
        co_return std::unexpected(from_beast(ec));
    }
    auto agreed = res.find(http::field::sec_websocket_protocol);
    if (agreed == res.end() || !visible_ascii(agreed->value()) || agreed->value() != d.protocol) {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        co_return std::unexpected(
            CarrierError::protocol("the server did not agree on " + std::string(d.protocol)));
    }
    auto holder = std::make_shared<Holder<Ws>>(std::make_shared<Connection<Ws>>(std::move(ws)));
    co_return Link{std::make_unique<WsSend<Ws>>(holder), std::make_unique<WsRecv<Ws>>(holder)};
}

bool name_server(SSL* ssl, std::string const& host) {
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (ip.is_v4()) {
            auto bytes = ip.to_v4().to_bytes();
            return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
        }
        auto bytes = ip.to_v6().to_bytes();
        return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    }
    std::string name = host;
    if (name.ends_with('.')) {
        name.pop_back();
    }
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
           SSL_set1_host(ssl, name.c_str()) == 1;
}

}  // namespace

std::size_t detail::client_frame_head(std::span<std::uint8_t, client_head_most> out, bool text,
                                      std::uint64_t payload, MaskKey key) {
    // Final, no reserved bits, the message's opcode; then the mask bit and the length, in
    // seven bits, or 126 and sixteen, or 127 and sixty-four, big-endian.
    out[0] = 0x80 | (text ? 0x1 : 0x2);
    std::size_t n = 2;
    if (payload <= 125) {
        out[1] = 0x80 | static_cast<std::uint8_t>(payload);
    } else if (payload <= 0xffff) {
        out[1] = 0x80 | 126;
        out[2] = static_cast<std::uint8_t>(payload >> 8);
        out[3] = static_cast<std::uint8_t>(payload);
        n = 4;
    } else {
        out[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) {
            out[2 + i] = static_cast<std::uint8_t>(payload >> (56 - 8 * i));
        }
        n = 10;
    }
    std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return n + key.size();
}

void detail::mask(std::span<std::uint8_t> bytes, MaskKey key) {
    // Eight bytes at a time, which the compiler widens further; the key repeats every four.
    std::uint64_t wide = 0;
    std::memcpy(&wide, key.data(), 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&wide) + 4, key.data(), 4);
    auto* p = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= wide;
        std::memcpy(p, &word, 8);
    }
    for (std::size_t i = 0; i < left; ++i) {
        p[i] ^= key[i % 4];
    }
}

net::awaitable<std::expected<Link, CarrierError>> dial(Dial d) {
    auto a = address(d.url);
    if (!a) {
        co_return std::unexpected(a.error());
    }
    auto url = boost::urls::parse_uri(d.url);
    std::string target(url->encoded_path());
    if (target.empty()) {
        target = "/";
    }
    if (url->has_query()) {
        target += "?";
        target += url->encoded_query();
    }
    if (auto v = header_value(d.protocol); !v) {
        co_return std::unexpected(v.error());
    }
    for (auto const& h : d.headers) {
        if (!header_name_ok(h.name)) {
            co_return std::unexpected(CarrierError::protocol("invalid HTTP header name"));
        }
        if (auto v = header_value(h.value); !v) {
            co_return std::unexpected(v.error());
        }
    }
    std::string port = url->has_port() ? std::string(url->port()) : (d.tls ? "443" : "80");

    auto executor = co_await net::this_coro::executor;
    auto results = co_await look_up(a->host, port);
    if (!results) {
        co_return std::unexpected(from_beast(results.error()));
    }
    if (results->empty()) {
        co_return std::unexpected(CarrierError::io_error(
            std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
    }
    tcp::socket socket(executor);
    auto [cec, endpoint] = co_await net::async_connect(socket, *results, tok);
    if (cec) {
        co_return std::unexpected(from_beast(cec));
    }
    // Calls and their answers are small messages in turn: waiting to coalesce them (Nagle)
    // costs a delayed acknowledgement on every exchange.
    boost::system::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    if (!d.tls) {
        // The messages written at once are written without waiting; the waits are the
        // reactor's.
        socket.non_blocking(true, nec);
        if (nec) {
            co_return std::unexpected(from_beast(nec));
        }
        // The bare socket under the WebSocket, not Beast's timed stream around it: the link sets
        // no timeouts of that stream, whose checks would run on every read.
        websocket::stream<Gather<tcp::socket>> ws(std::move(socket));
        co_return co_await upgrade(std::move(ws), d, *a, std::move(target));
    }
    // As above, the bare socket under the TLS stream.
    websocket::stream<Gather<beast::ssl_stream<tcp::socket>>> ws(std::move(socket),
                                                                 d.tls->context());
    auto& tls = ws.next_layer().next_layer();
    if (!name_server(tls.native_handle(), a->host)) {
        co_return std::unexpected(CarrierError::io_error({}, "tls: the server name is unusable"));
    }
    auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, tok);
    if (hec) {
        if (long const verdict = SSL_get_verify_result(tls.native_handle()); verdict != X509_V_OK) {
            co_return std::unexpected(
                CarrierError::certificate_refused(X509_verify_cert_error_string(verdict)));
        }
        co_return std::unexpected(CarrierError::io_error({}, "tls: " + hec.message()));
    }
    co_return co_await upgrade(std::move(ws), d, *a, std::move(target));
}

}  // namespace norvo_machine::link

#include "machine/gate/forward.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "machine/gate/answer_head.hpp"
#include "machine/gate/detail/log.hpp"
#include "platform/sys.hpp"
#include "wire/frame.hpp"
#include "wire/gate_head.hpp"
#include "wire/gate_header.hpp"
#include "wire/gate_refused.hpp"

namespace norvo_machine::gate {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;
using norvo_link::CancelToken;
using norvo_link::Envelope;
using norvo_link::FrameInput;
using norvo_link::saturating_add;
using norvo_link::stream::Stream;
using norvo_wire::gate::GateBody;
using norvo_wire::gate::GateRefusal;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Where a frame's payload starts in bytes from norvo_link::frame_bytes.
constexpr std::size_t head_room = norvo_wire::frame::HEADER_BYTES;

constexpr auto tok = net::as_tuple(net::use_awaitable);
constexpr auto connect_timeout = std::chrono::seconds{5};
constexpr auto response_deadline = std::chrono::seconds{90};
constexpr auto idle_limit = std::chrono::seconds{100};
constexpr auto settle_budget = std::chrono::seconds{5};
constexpr auto settle_poll = std::chrono::milliseconds{10};
constexpr std::size_t body_channel_frames = 4;
constexpr std::size_t tunnel_buffer_bytes = 16384;

// Request body frames toward the local server; none marks the end of the body.
// A received frame's bytes and where its payload starts in them.
struct Piece {
    Bytes bytes;
    std::size_t offset = 0;

    net::const_buffer payload() const { return net::buffer(bytes) + offset; }
};

using BodyChannel =
    net::experimental::channel<void(boost::system::error_code, std::optional<Piece>)>;

// Completes only when cancelled.
net::awaitable<void> forever() {
    net::steady_timer never(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
    co_await never.async_wait(tok);
}

enum class Answered { ended, done, upgraded };

class Forwarding {
public:
    // `wake` is the forward's one wake-up, on this task's executor: the guard and the settle
    // wait on it in turn.
    Forwarding(Forward& job, Stream& stream, tcp::socket& socket, Timer const& timer,
               norvo_link::WakePtr wake)
        : job_(job)
        , stream_(stream)
        , socket_(socket)
        , timer_(timer)
        , id_(stream.id())
        , wake_(std::move(wake)) {}

    // Queues gate_refused with `code`; a full queue only logs.
    void refuse(GateRefusal code) {
        Envelope refused{.v = 1,
                         .epoch = job_.epoch,
                         .id = std::nullopt,
                         .body = norvo_wire::gate::GateRefused{.stream = id_, .code = code}};
        if (!job_.outbox.control(std::move(refused))) {
            NORVO_GATE_DEBUG("gate refusal not queued", {"code", norvo_wire::gate::word(code)});
        }
    }

    // Writes the head of a connect whose outcome is not known yet, without waiting, and gives
    // the connect's outcome as connect_outcome does: none when the socket takes nothing (the
    // handshake still under way), the write's error when it fails, else connected. A
    // connection that takes the head, or part of it, is up without a question of its own.
    std::optional<boost::system::error_code> head_of_connect() {
        prepare_head();
        boost::system::error_code ec;
        auto n = http::write_header(socket_, *serializer_, ec);
        bool const blocked = ec == net::error::would_block || ec == net::error::try_again;
        if (n == 0 && blocked) {
            return std::nullopt;
        }
        if (ec && !blocked) {
            return ec;
        }
        head_tried_ = true;
        head_at_once_ = !blocked;
        return boost::system::error_code{};
    }

    // The exchange under its guard: true when the exchange ended well by itself. Either token
    // cancelled, the limit of the step under way passed, or this task cancelled ends it. The
    // exchange runs as a task of its own that the guard cancels; the guard waits here, on one
    // wake-up for its three events and the exchange's end, without a race of tasks.
    net::awaitable<bool> guarded_exchange() {
        struct Outcome {
            bool done = false;
            bool ok = false;
            std::exception_ptr thrown{};
        };

        auto executor = co_await net::this_coro::executor;
        auto const& wake = wake_;
        limit_wake_ = wake;
        auto on_link = job_.link.subscribe(wake);
        auto on_stream = stream_.token().subscribe(wake);
        auto outcome = std::make_shared<Outcome>();
        net::cancellation_signal stop;
        // Started first, so that the guard's first sleep already has the answer's limit.
        net::co_spawn(executor, exchange(),
                      net::bind_cancellation_slot(
                          stop.slot(), [outcome, wake](std::exception_ptr thrown, bool ok) {
                              *outcome = Outcome{.done = true, .ok = ok, .thrown = thrown};
                              wake->fire();
                          }));
        bool stopped = false;
        while (!outcome->done) {
            bool const ends = job_.link.cancelled() || stream_.token().cancelled() ||
                              (limit_ != Timer::time_point::max() && timer_.now() >= limit_);
            if (!stopped && ends) {
                stopped = true;
                stop.emit(net::cancellation_type::all);
                continue;
            }
            guard_until_ = stopped ? Timer::time_point::max() : limit_;
            co_await timer_.wake_or_sleep(*wake, guard_until_);
            auto state = co_await net::this_coro::cancellation_state;
            if (state.cancelled() != net::cancellation_type::none) {
                // This task's own end reaches the exchange, which it still waits for.
                co_await net::this_coro::reset_cancellation_state();
                if (!stopped) {
                    stopped = true;
                    stop.emit(net::cancellation_type::all);
                }
            }
        }
        if (stopped) {
            co_return false;
        }
        if (outcome->thrown) {
            std::rethrow_exception(outcome->thrown);
        }
        co_return outcome->ok;
    }

    // Everything after the connect, up to the settle; false when the stream must be reset.
    net::awaitable<bool> exchange() {
        auto kind = job_.body.kind;
        if (kind != GateBody::Kind::None) {
            channel_.emplace(co_await net::this_coro::executor, body_channel_frames);
        }
        auto answered = co_await run_answer(kind);
        if (!answered) {
            co_return false;
        }
        if (*answered == Answered::upgraded) {
            co_return co_await tunnel();
        }
        if (*answered != Answered::done) {
            co_return false;
        }
        // A request without body or upgrade still owes its FIN, and so does a length body the
        // local server answered once it had all of it: the FIN may trail the last bytes.
        if (kind == GateBody::Kind::None && !job_.request.upgrade) {
            if (!co_await drain(false)) {
                co_return false;
            }
        } else if (kind == GateBody::Kind::Length && !ended_ && received_ == job_.body.bytes) {
            if (!co_await drain(true)) {
                co_return false;
            }
        }
        co_return true;
    }

    // Finishes the stream within the settle budget: tries at every change of the link's
    // ledger, and at least every 10 ms. The local connection, whose exchange is over, closes
    // at the first wake-up, once the answer's last frames are written, rather than before
    // them, which would hold up the FIN; nor does it wait for the server's credit. When the
    // stream finishes first, it closes after a turn in which the reset is written.
    net::awaitable<void> settle() {
        auto executor = co_await net::this_coro::executor;
        auto deadline = saturating_add(timer_.now(), settle_budget);
        auto const& wake = wake_;
        auto changes = stream_.on_change(wake);
        // One poll instant until it passes: a wait on the same instant sets no new timer.
        auto poll_at = saturating_add(timer_.now(), settle_poll);
        for (bool woken = false; timer_.now() < deadline; woken = true) {
            auto finished = stream_.try_finish();
            if (!finished || *finished) {
                break;
            }
            if (woken) {
                close_local();
            }
            if (timer_.now() >= poll_at) {
                poll_at = saturating_add(timer_.now(), settle_poll);
            }
            auto op = timer_.wake_or_sleep(*wake, poll_at);
            co_await std::move(op);
        }
        if (socket_.is_open()) {
            co_await net::post(executor, tok);
            close_local();
        }
    }

private:
    // A relay adds no wait of its own to small writes. Set before the first write after the
    // head: a head written whole at once, and nothing after it, never waits on its own.
    void no_delay() {
        if (!no_delay_) {
            no_delay_ = true;
            boost::system::error_code ignored;
            socket_.set_option(tcp::no_delay(true), ignored);
        }
    }

    void close_local() {
        if (socket_.is_open()) {
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
    }

    // The step under way must end by `at`, or the guard ends the exchange. The guard is woken
    // only when it sleeps past `at`; else it finds the new limit when it wakes.
    void limit_to(Timer::time_point at) {
        limit_ = at;
        if (at < guard_until_ && limit_wake_) {
            limit_wake_->fire();
        }
    }

    // The step under way has no limit.
    void unlimit() { limit_ = Timer::time_point::max(); }

    // The local head and its serializer, once.
    void prepare_head() {
        if (serializer_) {
            return;
        }
        request_.emplace(job_.request.head);
        if (job_.body.kind == GateBody::Kind::Chunked) {
            request_->set(http::field::transfer_encoding, "chunked");
        }
        serializer_.emplace(*request_);
    }

    net::awaitable<std::optional<Answered>> run_answer(GateBody::Kind kind) {
        prepare_head();
        if (kind == GateBody::Kind::None) {
            // A head the socket takes at once leaves nothing to write while the answer is
            // read, and so no writer beside it.
            if (head_tried_ ? head_at_once_ : write_head_at_once()) {
                co_return co_await answer();
            }
            auto op = answer() || drive();
            auto r = co_await std::move(op);
            co_return r.index() == 0 ? std::optional(std::get<0>(r)) : std::nullopt;
        }
        auto op = answer() || drive() || pump();
        auto r = co_await std::move(op);
        co_return r.index() == 0 ? std::optional(std::get<0>(r)) : std::nullopt;
    }

    // Writes the head without waiting: true when nothing of it is left to write, or the write
    // failed (which shows on the read side, as in drive); false when the socket took only a
    // part and the rest must wait for room.
    bool write_head_at_once() {
        boost::system::error_code ec;
        http::write_header(socket_, *serializer_, ec);
        return ec != net::error::would_block && ec != net::error::try_again;
    }

    // The writer toward the local server: the head, or what is left of it, then the body
    // frames as they come. Never completes on its own: a failed write shows on the read side.
    net::awaitable<void> drive() {
        bool chunked = job_.body.kind == GateBody::Kind::Chunked;
        no_delay();
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!serializer_->is_header_done()) {
            std::tie(ec, n) = co_await http::async_write_header(socket_, *serializer_, tok);
        }
        if (!ec && channel_) {
            for (;;) {
                // A frame already waiting is taken without a turn of the reactor.
                boost::system::error_code rec;
                std::optional<Piece> frame;
                if (!channel_->try_receive(
                        [&](boost::system::error_code e, std::optional<Piece> p) {
                            rec = e;
                            frame = std::move(p);
                        })) {
                    std::tie(rec, frame) = co_await channel_->async_receive(tok);
                }
                if (rec) {
                    break;
                }
                if (!frame) {
                    if (chunked) {
                        co_await net::async_write(socket_, http::make_chunk_last(), tok);
                    }
                    break;
                }
                boost::system::error_code wec;
                if (chunked) {
                    auto op = write_all(http::make_chunk(frame->payload()));
                    wec = co_await std::move(op);
                } else {
                    auto op = write_all(frame->payload());
                    wec = co_await std::move(op);
                }
                if (wec) {
                    break;
                }
                // Its room goes to the next frame read or made on this thread.
                norvo_link::give_frame_bytes(std::move(frame->bytes));
            }
        }
        co_await forever();
    }

    // The request body from the stream into the body channel, one chunk at a time. Completes
    // only when the stream fails, ends without its FIN, or breaks the body's length.
    net::awaitable<void> pump() {
        bool sending = true;
        for (;;) {
            auto next = co_await stream_.next();
            if (!next || !*next) {
                co_return;
            }
            if (auto* data = std::get_if<norvo_link::stream::Data>(&**next)) {
                Piece piece{std::move(data->bytes), data->offset};
                {
                    // Its credit goes back as soon as the chunk is taken.
                    auto disposal = std::move(data->disposal);
                }
                auto const size = piece.bytes.size() - piece.offset;
                received_ += size;
                if (job_.body.kind == GateBody::Kind::Length && received_ > job_.body.bytes) {
                    co_return;
                }
                // Not try_send: the handing over yields, so that the writer takes its chunk
                // before a later one can end the body and the writer with it.
                if (sending && size > 0) {
                    auto op = channel_->async_send({}, std::move(piece), tok);
                    auto [ec] = co_await std::move(op);
                    // The local request no longer reads its body: later chunks are dropped.
                    sending = !ec;
                }
                continue;
            }
            ended_ = true;
            if (job_.body.kind == GateBody::Kind::Length && received_ != job_.body.bytes) {
                co_return;
            }
            if (sending) {
                auto op = channel_->async_send({}, std::nullopt, tok);
                co_await std::move(op);
            }
            co_await forever();
        }
    }

    // Reads the answer's head within the response deadline, reports it, and streams its body.
    net::awaitable<Answered> answer() {
        limit_to(saturating_add(timer_.now(), response_deadline));
        bool head_request = job_.request.head.method() == http::verb::head;
        for (;;) {
            parser_.emplace();
            // Beast reads no more than the buffer's free room (at least 512 bytes): room for
            // a whole frame keeps the answer's frames full.
            buffer_.reserve(max_frame_bytes);
            parser_->header_limit(answer_header_limit);
            parser_->body_limit(boost::none);
            if (head_request) {
                parser_->skip(true);
            }
            auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, tok);
            if (ec == net::error::operation_aborted) {
                // The forward is ending for another reason.
                co_return Answered::ended;
            }
            if (ec) {
                refuse(GateRefusal::Unreachable);
                co_return Answered::ended;
            }
            auto status = parser_->get().result_int();
            // Interim answers other than 101 are read past.
            if (status >= 100 && status < 200 && status != 101) {
                continue;
            }
            break;
        }
        unlimit();
        auto const& head = parser_->get().base();
        bool upgraded = job_.request.upgrade && head.result_int() == 101;
        auto reported = answer_head(id_, head);
        if (head.result_int() > 65535 || reported.check()) {
            refuse(GateRefusal::BadRequest);
            co_return Answered::ended;
        }
        if (!job_.outbox.control(Envelope{
                .v = 1, .epoch = job_.epoch, .id = std::nullopt, .body = std::move(reported)})) {
            co_return Answered::ended;
        }
        if (upgraded) {
            co_return Answered::upgraded;
        }
        if (!parser_->is_done()) {
            auto op = parser_->chunked() ? chunked_body() : plain_body();
            if (!co_await std::move(op)) {
                co_return Answered::ended;
            }
        }
        auto fin = send_frame(std::nullopt);
        if (!co_await std::move(fin)) {
            co_return Answered::ended;
        }
        co_return Answered::done;
    }

    // A chunked body through the parser, each read becoming one frame; false when the forward
    // ends.
    net::awaitable<bool> chunked_body() {
        while (!parser_->is_done()) {
            auto bytes = norvo_link::frame_bytes(max_frame_bytes);
            auto& body = parser_->get().body();
            body.data = bytes.data() + head_room;
            body.size = max_frame_bytes;
            limit_to(saturating_add(timer_.now(), idle_limit));
            auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, tok);
            unlimit();
            if (ec && ec != http::error::need_buffer) {
                co_return false;
            }
            bytes.resize(bytes.size() - parser_->get().body().size);
            if (bytes.size() > head_room) {
                auto sent = send_one(std::move(bytes), head_room);
                if (!co_await std::move(sent)) {
                    co_return false;
                }
            }
        }
        co_return true;
    }

    // A body of known length, or one that runs to the end of the connection, read from the
    // socket straight into its frames: the bytes that came with the head first. False when
    // the forward ends.
    net::awaitable<bool> plain_body() {
        std::optional<std::uint64_t> left;
        if (auto remaining = parser_->content_length_remaining()) {
            left = *remaining;
        }
        if (buffer_.size() > 0) {
            auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(left.value_or(buffer_.size()), buffer_.size()));
            Bytes early(n);
            net::buffer_copy(net::buffer(early), buffer_.data());
            buffer_.consume(n);
            if (left) {
                *left -= n;
            }
            // Bytes that fit one frame go as they are, without a copy into pieces.
            auto op = n > 0 && n <= max_frame_bytes ? send_one(std::move(early)) : send(early);
            if (!co_await std::move(op)) {
                co_return false;
            }
        }
        if (left && *left == 0) {
            // All of it came with the head.
            co_return true;
        }
        auto op = plain_reads(left) || read_watch();
        auto r = co_await std::move(op);
        co_return r.index() == 0 && std::get<0>(r);
    }

    // One read from the local connection: what is there already is taken without a turn of
    // the reactor, which Asio's own read would wait for even when it reads at once; else
    // Asio's read waits until there is something.
    net::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        net::mutable_buffer into) {
        boost::system::error_code ec;
        auto n = socket_.read_some(into, ec);
        if (ec != net::error::would_block && ec != net::error::try_again) {
            co_return std::tuple(ec, n);
        }
        co_return co_await socket_.async_read_some(into, tok);
    }

    // Writes all of `buffers` to the local connection: what the socket takes at once without a
    // turn of the reactor, the rest as room comes.
    template <class Buffers>
    net::awaitable<boost::system::error_code> write_all(Buffers buffers) {
        boost::system::error_code ec;
        auto n = net::write(socket_, buffers, ec);
        if (ec != net::error::would_block && ec != net::error::try_again) {
            co_return ec;
        }
        beast::buffers_suffix<Buffers> rest(buffers);
        rest.consume(n);
        auto [wec, m] = co_await net::async_write(socket_, rest, tok);
        co_return wec;
    }

    // The reads of plain_body after the head's bytes, `left` bytes or to the close.
    net::awaitable<bool> plain_reads(std::optional<std::uint64_t> left) {
        while (!left || *left > 0) {
            auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(left.value_or(max_frame_bytes), max_frame_bytes));
            auto bytes = norvo_link::frame_bytes(want);
            read_since_ = timer_.now();
            reading_ = true;
            auto op = read_some(net::buffer(bytes) + head_room);
            auto [ec, n] = co_await std::move(op);
            reading_ = false;
            if (ec == net::error::eof && !left) {
                // The body ran to the end of the connection.
                co_return true;
            }
            if (ec) {
                co_return false;
            }
            // What else is there already goes into the same frame.
            boost::system::error_code more;
            while (n < want && !more) {
                n += socket_.read_some(net::buffer(bytes.data() + head_room + n, want - n), more);
            }
            bytes.resize(head_room + n);
            if (left) {
                *left -= n;
            }
            auto sent = send_one(std::move(bytes), head_room);
            if (!co_await std::move(sent)) {
                co_return false;
            }
            if (more && more != net::error::would_block) {
                // Seen by the next read, or for a body to the end of the connection: done.
                if (more == net::error::eof && !left) {
                    co_return true;
                }
                co_return false;
            }
        }
        co_return true;
    }

    // Completes once a read of plain_reads has waited the idle limit: one timer for the whole
    // body instead of one per read. Sends do not count.
    net::awaitable<void> read_watch() {
        for (;;) {
            auto until =
                norvo_link::saturating_add(reading_ ? read_since_ : timer_.now(), idle_limit);
            if (reading_ && timer_.now() >= until) {
                co_return;
            }
            co_await timer_.sleep_until(until);
        }
    }

    // Sends one frame under the current number; none is the FIN. The stream's own operation,
    // without a coroutine of this forward around it. GCC 12 may destroy temporaries of a
    // co_await expression twice: callers build the operation first.
    // `head` bytes at the front of `data` are room for the frame's header.
    net::awaitable<bool> send_frame(std::optional<Bytes> data, std::size_t head = 0) {
        return stream_.send(
            FrameInput{.stream = id_, .seq = seq_, .data = std::move(data), .head = head},
            job_.link);
    }

    // Sends one data frame of at most 65,536 bytes after `head` bytes of room for its header,
    // and numbers the next.
    net::awaitable<bool> send_one(Bytes bytes, std::size_t head = 0) {
        auto op = send_frame(std::move(bytes), head);
        if (!co_await std::move(op)) {
            co_return false;
        }
        ++seq_;
        co_return true;
    }

    // Sends `bytes` as numbered frames of at most 65,536 bytes.
    net::awaitable<bool> send(std::span<std::uint8_t const> bytes) {
        for (auto& piece : cut(bytes)) {
            auto op = send_frame(std::move(piece));
            if (!co_await std::move(op)) {
                co_return false;
            }
            ++seq_;
        }
        co_return true;
    }

    // Waits for the request's FIN within the idle limit; data before it is dropped, or with
    // `complete` (the body already had all its bytes) ends the forward.
    net::awaitable<bool> drain(bool complete) {
        for (;;) {
            limit_to(saturating_add(timer_.now(), idle_limit));
            auto next = co_await stream_.next();
            unlimit();
            if (!next || !*next) {
                co_return false;
            }
            if (std::holds_alternative<norvo_link::stream::End>(**next)) {
                co_return true;
            }
            if (complete) {
                co_return false;
            }
        }
    }

    // After a 101: bytes both ways until both sides closed. The local side's bytes that came
    // with the 101's head go first.
    net::awaitable<bool> tunnel() {
        seq_ = 0;
        no_delay();
        last_activity_ = timer_.now();
        auto op = idle_watch() || local_to_server() || server_to_local();
        auto r = co_await std::move(op);
        if (r.index() == 0) {
            co_return false;
        }
        co_return r.index() == 1 ? std::get<1>(r) : std::get<2>(r);
    }

    // Ends the tunnel after 100 s without traffic while the local side is open.
    net::awaitable<void> idle_watch() {
        for (;;) {
            if (local_done_) {
                co_await forever();
            }
            auto until = norvo_link::saturating_add(last_activity_, idle_limit);
            if (timer_.now() >= until) {
                co_return;
            }
            co_await timer_.sleep_until(until);
        }
    }

    // One direction finished well: true once both have, else waits to be cancelled.
    net::awaitable<bool> both_done() {
        if (local_done_ && remote_done_) {
            co_return true;
        }
        co_await forever();
        co_return false;
    }

    net::awaitable<bool> local_to_server() {
        if (buffer_.size() > 0) {
            auto early = buffer_.data();
            std::vector<std::uint8_t> bytes(net::buffer_size(early));
            net::buffer_copy(net::buffer(bytes), early);
            buffer_.consume(bytes.size());
            if (!co_await send(bytes)) {
                co_return false;
            }
        }
        for (;;) {
            auto bytes = norvo_link::frame_bytes(tunnel_buffer_bytes);
            auto [ec, n] = co_await socket_.async_read_some(net::buffer(bytes) + head_room, tok);
            last_activity_ = timer_.now();
            if (ec == net::error::eof) {
                auto fin = send_frame(std::nullopt);
                if (!co_await std::move(fin)) {
                    co_return false;
                }
                local_done_ = true;
                co_return co_await both_done();
            }
            if (ec) {
                co_return false;
            }
            bytes.resize(head_room + n);
            if (n > 0) {
                auto sent = send_one(std::move(bytes), head_room);
                if (!co_await std::move(sent)) {
                    co_return false;
                }
            }
            last_activity_ = timer_.now();
        }
    }

    net::awaitable<bool> server_to_local() {
        for (;;) {
            auto next = co_await stream_.next();
            if (!next || !*next) {
                co_return false;
            }
            last_activity_ = timer_.now();
            if (auto* data = std::get_if<norvo_link::stream::Data>(&**next)) {
                // The credit goes back once the bytes are written, or the write failed.
                auto const payload = data->payload();
                auto [ec, n] = co_await net::async_write(
                    socket_, net::buffer(payload.data(), payload.size()), tok);
                if (ec) {
                    co_return false;
                }
                norvo_link::give_frame_bytes(std::move(data->bytes));
                last_activity_ = timer_.now();
                continue;
            }
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            if (ec) {
                NORVO_GATE_DEBUG("tunnel local shutdown failed");
            }
            remote_done_ = true;
            co_return co_await both_done();
        }
    }

    Forward& job_;
    Stream& stream_;
    tcp::socket& socket_;
    Timer const& timer_;
    norvo_wire::StreamId id_;
    norvo_link::WakePtr wake_;
    std::uint64_t received_ = 0;  // request body bytes taken from the stream
    bool ended_ = false;          // the request's FIN taken
    std::optional<BodyChannel> channel_{};
    std::optional<http::request<http::empty_body>> request_{};  // the local head
    std::optional<http::request_serializer<http::empty_body>> serializer_{};
    beast::flat_buffer buffer_{};
    std::optional<http::response_parser<http::buffer_body>> parser_{};
    std::uint64_t seq_ = 0;
    bool local_done_ = false;
    bool remote_done_ = false;
    bool head_tried_ = false;    // head_of_connect wrote to the connection
    bool head_at_once_ = false;  // and left nothing of the head to write
    bool no_delay_ = false;      // TCP_NODELAY set on the local connection
    bool reading_ = false;       // plain_reads waits for the socket, since read_since_
    Timer::time_point read_since_{};
    Timer::time_point last_activity_{};
    Timer::time_point limit_ = Timer::time_point::max();        // of the step under way
    Timer::time_point guard_until_ = Timer::time_point::max();  // the guard sleeps until
    norvo_link::WakePtr limit_wake_{};                          // the guard's
};

// SO_ERROR, which Asio's options leave out: the error that a connect under way ended with.
class PendingError {
public:
    template <class Protocol>
    int level(Protocol const&) const {
        return SOL_SOCKET;
    }

    template <class Protocol>
    int name(Protocol const&) const {
        return SO_ERROR;
    }

    template <class Protocol>
    int* data(Protocol const&) {
        return &value_;
    }

    template <class Protocol>
    std::size_t size(Protocol const&) const {
        return sizeof value_;
    }

    template <class Protocol>
    void resize(Protocol const&, std::size_t) {}

    int value() const { return value_; }

private:
    int value_ = 0;
};

// The outcome of `socket`'s connect as the socket shows it now: none while the handshake is
// under way.
std::optional<boost::system::error_code> connect_outcome(tcp::socket& socket) {
    boost::system::error_code ec;
    (void)socket.remote_endpoint(ec);
    if (!ec) {
        return ec;
    }
    PendingError pending;
    socket.get_option(pending, ec);
    if (ec) {
        return ec;
    }
    if (pending.value() != 0) {
        return boost::system::error_code(pending.value(), net::error::get_system_category());
    }
    return std::nullopt;
}

// A TCP socket that takes a descriptor already non-blocking and its own: Asio's open and its
// switch to non-blocking would each cost a system call more (socket() without SOCK_NONBLOCK,
// then ioctl(FIONBIO)), and an adopted descriptor is taken as a possible duplicate, which
// costs an epoll_ctl at its close.
class LocalSocket : public tcp::socket {
public:
    using tcp::socket::socket;

    // `fd` is a new non-blocking stream socket, of no one else.
    boost::system::error_code adopt(int fd) {
        boost::system::error_code ec;
        assign(tcp::v4(), fd, ec);
        if (ec) {
            return ec;
        }
#if BOOST_ASIO_VERSION == 102600
        // The state bits of the Asio these were read against (1.26, Boost 1.81).
        namespace ops = net::detail::socket_ops;
        impl_.get_implementation().state_ =
            ops::stream_oriented | ops::user_set_non_blocking | ops::internal_non_blocking;
#else
        // Elsewhere Asio is told the usual way, at the cost of its ioctl.
        non_blocking(true, ec);
#endif
        return ec;
    }
};

// Opens `socket` and connects it to 127.0.0.1:`port` without waiting: gives the outcome when
// it is known at once, as on the loopback it mostly is, or none while the handshake goes on.
// Asio's own connect would wait for the reactor to report a handshake that the loopback
// already finished inside the call (a non-blocking connect still says it is under way), and
// its blocking connect could hold the link's thread for as long as a full backlog lasts.
// The socket is non-blocking from the start: the answer's reads take what else has arrived
// without waiting, and the connect needs no switch of its own.
std::optional<boost::system::error_code> start_connect(LocalSocket& socket, std::uint16_t port) {
    auto fd = norvo_platform::sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (!fd) {
        return boost::system::error_code(fd.error().code, net::error::get_system_category());
    }
    int const native = fd->get();
    if (auto ec = socket.adopt(native)) {
        return ec;
    }
    (void)fd->release();
    tcp::endpoint target(net::ip::address_v4::loopback(), port);
    if (::connect(native, target.data(), static_cast<socklen_t>(target.size())) == 0) {
        return boost::system::error_code{};
    }
    // An interrupted connect goes on by itself, as one under way does. On the loopback the
    // handshake is mostly over already: the head's first write tells.
    if (errno != EINPROGRESS && errno != EINTR) {
        return boost::system::error_code(errno, net::error::get_system_category());
    }
    return std::nullopt;
}

// The watch of a connect under way: the socket turning writable, as the handshake's end makes
// it, fires the wake.
struct ConnectWatch {
    norvo_link::WakePtr wake;
    std::shared_ptr<bool> armed = std::make_shared<bool>(false);

    void arm(tcp::socket& socket) {
        if (*armed) {
            return;
        }
        *armed = true;
        socket.async_wait(tcp::socket::wait_write,
                          [wake = wake, armed = armed](boost::system::error_code) {
                              *armed = false;
                              wake->fire();
                          });
    }
};

}  // namespace

std::vector<std::vector<std::uint8_t>> cut(std::span<std::uint8_t const> bytes) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at < bytes.size(); at += max_frame_bytes) {
        auto size = std::min(max_frame_bytes, bytes.size() - at);
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return out;
}

net::awaitable<void> forward(Forward job, Timer const& timer) {
    auto executor = co_await net::this_coro::executor;
    // The connect starts while the stream's acceptance is written; its result waits for the
    // hand-over, so that a refusal still follows the acceptance.
    LocalSocket socket(executor);
    auto connected = start_connect(socket, job.request.port);
    // One wake-up for the whole forward: the claim, the connect's watch, the exchange's guard
    // and the settle wait on it one after another, each checking again what it waits for.
    auto wake = norvo_link::Wake::make(executor);
    auto const deadline = saturating_add(timer.now(), connect_timeout);
    // The job outlives the wait: its pending is claimed in place.
    auto claiming = std::move(job.pending).claim(wake);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
        co_return;
    }
    Stream& stream = *claimed;
    Forwarding forwarding(job, stream, socket, timer, wake);
    if (!connected) {
        connected = forwarding.head_of_connect();
    }
    if (!connected) {
        connected = connect_outcome(socket);
    }
    std::optional<ConnectWatch> watch;
    if (!connected) {
        watch.emplace(ConnectWatch{.wake = wake});
        watch->arm(socket);
    }
    while (!connected && timer.now() < deadline) {
        co_await timer.wake_or_sleep(*watch->wake, deadline);
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
            break;
        }
        connected = connect_outcome(socket);
        if (!connected) {
            watch->arm(socket);
        }
    }
    if (!connected || *connected) {
        forwarding.refuse(GateRefusal::Unreachable);
        co_return;
    }
    auto op = forwarding.guarded_exchange();
    if (co_await std::move(op)) {
        // The local exchange is over and every frame is queued; the settle closes the local
        // connection.
        co_await forwarding.settle();
    }
}

}  // namespace norvo_machine::gate

#include "machine/tools/exec/stream.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "machine/tools/exec/chunk.hpp"

namespace norvo_machine::tools::exec {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

/// How often a reader held back by a full channel looks at the collection token.
constexpr auto token_check = std::chrono::milliseconds{20};

/// Hands one read to the live stream: waits for room while the token has not fired, then only
/// tries; what finds no room or no forwarder is counted as dropped.
net::awaitable<void> send(Tap& tap, std::string bytes) {
    auto lose = [&] { tap.dropped->fetch_add(bytes.size(), std::memory_order_acq_rel); };
    if (!tap.channel->is_open()) {
        lose();
        co_return;
    }
    net::steady_timer check(co_await net::this_coro::executor);
    while (!tap.token.fired()) {
        if (tap.channel->try_send(error_code{}, tap.stream, bytes)) {
            co_return;
        }
        // Wait for room, or for the next look at the token. Both results are read: a send
        // that completed as the timer won still delivered its bytes.
        check.expires_after(token_check);
        auto [order, send_ec, timer_ec] =
            co_await net::experimental::make_parallel_group(
                tap.channel->async_send(error_code{}, tap.stream, bytes, net::deferred),
                check.async_wait(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!send_ec) {
            co_return;
        }
        if (send_ec == net::experimental::error::channel_closed) {
            lose();
            co_return;
        }
    }
    if (!tap.channel->try_send(error_code{}, tap.stream, bytes)) {
        lose();
    }
}

/// One reader on callbacks: what its reads share until the end.
struct PipeReader {
    net::posix::stream_descriptor pipe;
    std::shared_ptr<Capture> capture;
    net::cancellation_slot abort;
    std::move_only_function<void(Stream, net::posix::stream_descriptor)> done;
    // Left unfilled, as in `collect`.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(read_size);
};

void read_next(std::shared_ptr<PipeReader> reader) {
    auto& r = *reader;
    r.pipe.async_read_some(
        net::buffer(r.buffer.get(), read_size),
        net::bind_cancellation_slot(
            r.abort, [reader = std::move(reader)](error_code ec, std::size_t n) mutable {
                if (n > 0) {
                    reader->capture->feed(std::string_view(reader->buffer.get(), n));
                }
                if (ec) {
                    // The end of the stream, or a read error, ends it silently.
                    auto done = std::move(reader->done);
                    done(reader->capture->finish(), std::move(reader->pipe));
                    return;
                }
                read_next(std::move(reader));
            }));
}

}  // namespace

void read_to_end(net::posix::stream_descriptor pipe, std::shared_ptr<Capture> capture,
                 net::cancellation_slot abort,
                 std::move_only_function<void(Stream, net::posix::stream_descriptor)> done) {
    read_next(std::make_shared<PipeReader>(PipeReader{.pipe = std::move(pipe),
                                                      .capture = std::move(capture),
                                                      .abort = abort,
                                                      .done = std::move(done)}));
}

net::awaitable<Stream> collect(std::optional<net::posix::stream_descriptor> pipe,
                               std::shared_ptr<Capture> capture, std::optional<Tap> tap) {
    if (!pipe) {
        co_return Stream{};
    }
    // Left unfilled: only the bytes each read gives are looked at, and filling 16 KiB for a
    // command that prints a line would cost more than the line.
    auto buffer = std::make_unique_for_overwrite<char[]>(read_size);
    for (;;) {
        error_code ec;
        auto n = co_await pipe->async_read_some(net::buffer(buffer.get(), read_size),
                                                net::redirect_error(net::use_awaitable, ec));
        if (n > 0) {
            std::string_view bytes(buffer.get(), n);
            if (tap) {
                // A named copy: GCC 12 may destroy a temporary of a co_await expression twice.
                std::string copy(bytes);
                co_await send(*tap, std::move(copy));
            }
            capture->feed(bytes);
        }
        if (ec) {
            break;  // the end of the stream, or a read error, ends it silently
        }
    }
    tap.reset();
    co_return capture->finish();
}

net::awaitable<void> end(Channel& channel) {
    error_code ec;
    std::string none;
    co_await channel.async_send(net::error::eof, OutputStream::stdout_stream, std::move(none),
                                net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> forward(std::shared_ptr<Channel> channel, Sink sink,
                             std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
    Batches batches;
    net::steady_timer ticker(co_await net::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    auto hand_over = [&](bool final) -> net::awaitable<void> {
        auto chunks = flush(batches, *dropped, final);
        for (auto& chunk : chunks) {
            if (sink && *sink) {
                co_await (*sink)(std::move(chunk));
            }
        }
    };
    for (;;) {
        ticker.expires_at(next_tick);
        // Both results are looked at: an entry that arrived as the tick won is not lost.
        auto [order, tick_ec, receive_ec, stream, bytes] =
            co_await net::experimental::make_parallel_group(ticker.async_wait(net::deferred),
                                                            channel->async_receive(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)order;
        bool ticked = !tick_ec;
        bool ended = false;
        if (!receive_ec) {
            auto& batch = batches.of(stream);
            batch += bytes;
            if (batch.size() >= flush_at && !ticked) {
                co_await hand_over(false);
            }
        } else if (receive_ec != net::error::operation_aborted &&
                   receive_ec != net::experimental::error::channel_cancelled) {
            ended = true;  // the end entry, or a channel closed under it
        }
        if (ticked) {
            // A late tick delays the ones after it.
            next_tick = std::chrono::steady_clock::now() + tick;
            co_await hand_over(false);
        }
        if (ended) {
            break;
        }
    }
    co_await hand_over(true);
}

}  // namespace norvo_machine::tools::exec

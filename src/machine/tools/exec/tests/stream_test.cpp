/*
 * Runs the pipe readers and the forwarder against real pipes on an `io_context` driven by the
 * test's own thread. A test puts bytes into a pipe, directly or from a writer thread, lets a
 * reader collect them, and compares the resulting stream with what was written. Where there is a
 * live copy, the reader feeds a channel, `forward` hands chunks to a sink that notes them, and
 * `end` must follow the reader or the forwarder would never finish. The last test stops the sink
 * on purpose to see how lost bytes are counted.
 */
#include "machine/tools/exec/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/tools/exec/spill.hpp"

namespace norvo_machine::tools::exec {
namespace {

namespace net = boost::asio;
using norvo_base::testing::TempDir;

// Holds bare descriptors and closes neither. The read end passes to a `stream_descriptor`, and
// each test closes the write end by hand, since a reader sees the end of the stream only after
// that.
struct Pipe {
    int read = -1;
    int write = -1;

    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
};

// What the sink got: the joined text, the sum of the dropped counts, and each chunk's exact JSON.
struct Seen {
    std::string data;
    std::uint64_t dropped = 0;
    std::vector<std::string> raw;
};

void note(Seen& seen, std::string const& chunk) {
    seen.raw.push_back(chunk);
    auto v = boost::json::parse(chunk).as_object();
    seen.data += std::string_view(v.at("data").as_string());
    // The field is there only when bytes were lost, so its absence adds nothing.
    if (auto d = v.if_contains("dropped")) {
        seen.dropped += d->to_number<std::uint64_t>();
    }
}

TEST(StreamTest, ShortOutputBecomesOneChunkAndTheTail) {
    net::io_context io;
    Pipe p;
    // Written and closed before the loop starts, so the reader finds both the bytes and the end
    // waiting.
    ASSERT_EQ(::write(p.write, "hi", 2), 2);
    ::close(p.write);
    auto channel = std::make_shared<Channel>(io, channel_entries);
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    CollectionToken token;
    Seen seen;
    auto sink = std::make_shared<std::function<net::awaitable<void>(std::string)>>(
        [&](std::string chunk) -> net::awaitable<void> {
            note(seen, chunk);
            co_return;
        });
    std::optional<Stream> result;
    // Rethrowing here lets an exception from the forwarder come out of `io.run()` and fail the
    // test, where `detached` would swallow it.
    net::co_spawn(io, forward(channel, sink, dropped), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            // No opener is given, as two bytes never need a file.
            auto capture = std::make_shared<Capture>(nullptr);
            std::optional<net::posix::stream_descriptor> pipe(std::in_place, io, p.read);
            std::optional<Tap> tap(Tap{channel, dropped, token, OutputStream::stdout_stream});
            result = co_await collect(std::move(pipe), capture, std::move(tap));
            // Without the end entry the forwarder would go on ticking and `io.run()` would not
            // return.
            co_await end(*channel);
        },
        net::detached);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tail, "hi");
    EXPECT_FALSE(result->path);
    // Exactly one chunk: the final flush has nothing left and adds no empty one.
    EXPECT_EQ(seen.raw, (std::vector<std::string>{R"({"data":"hi","stream":"stdout"})"}));
}

TEST(StreamTest, ReadToEndKeepsEveryReadUpToTheEndOfTheStream) {
    net::io_context io;
    Pipe p;
    // More than one read's worth, written while the reader runs.
    std::string const text = [] {
        // Counting numbers make a lost, repeated or swapped read visible in the comparison.
        std::string t;
        for (int i = 0; t.size() < 3 * read_size; ++i) {
            t += std::to_string(i) + ",";
        }
        return t;
    }();
    // A thread of its own, because a write to a full pipe blocks until the reader below has made
    // room.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < text.size()) {
            // Pieces of 1,000 bytes do not line up with `read_size`, so reads of uneven length
            // occur too.
            auto n =
                ::write(p.write, text.data() + at, std::min<std::size_t>(1000, text.size() - at));
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
        ::close(p.write);
    });
    net::cancellation_signal abort;
    std::optional<Stream> result;
    auto capture = std::make_shared<Capture>(nullptr);
    // Kept aside to prove later that the same descriptor comes back.
    int const fd = p.read;
    // Declared after `io`, so that the descriptor is destroyed before the context it belongs to.
    std::optional<net::posix::stream_descriptor> handed;
    read_to_end(net::posix::stream_descriptor(io, p.read), capture, abort.slot(),
                [&](Stream s, net::posix::stream_descriptor pipe) {
                    result = std::move(s);
                    handed.emplace(std::move(pipe));
                });
    io.run();
    writer.join();
    ASSERT_TRUE(result);
    // The pipe comes back still open, for its caller to close when it chooses.
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->is_open());
    EXPECT_EQ(handed->native_handle(), fd);
    // `fcntl` fails on a closed descriptor, so this asks the system itself and not only the Asio
    // object.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(result->tail, text);
    EXPECT_FALSE(result->cut);
    EXPECT_FALSE(result->path);
}

TEST(StreamTest, ReadToEndStoppedThroughItsSlotEndsWithWhatItRead) {
    net::io_context io;
    Pipe p;
    ASSERT_EQ(::write(p.write, "partial", 7), 7);
    net::cancellation_signal abort;
    std::optional<Stream> result;
    auto capture = std::make_shared<Capture>(nullptr);
    read_to_end(net::posix::stream_descriptor(io, p.read), capture, abort.slot(),
                [&](Stream s, net::posix::stream_descriptor) { result = std::move(s); });
    // The writer stays open: only the stop can end the reader.
    while (capture->kept().tail != "partial" && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    // The loop above also ends when ten seconds pass with no work; this tells that case from
    // success.
    ASSERT_EQ(capture->kept().tail, "partial");
    EXPECT_FALSE(result);
    // Emitted between two runs of `io` on the same thread, so it cannot race with the reader.
    abort.emit(net::cancellation_type::all);
    // A bounded run: a stop that did not work fails the test and does not hang it.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tail, "partial");
    ::close(p.write);
}

TEST(StreamTest, NoPipeIsAnEmptyStream) {
    net::io_context io;
    std::optional<Stream> result;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            auto capture = std::make_shared<Capture>(nullptr);
            // The capture is never fed; the result has to equal a default `Stream`.
            result = co_await collect(std::nullopt, capture, std::nullopt);
        },
        net::detached);
    io.run();
    EXPECT_EQ(result, Stream{});
}

TEST(StreamTest, SlowSinkPastTheTokenCountsDroppedWhileTailAndFileKeepAll) {
    net::io_context io;
    TempDir tmp;
    SpillFolder folder(tmp.path(), ::geteuid());
    Pipe p;
    // 4 MiB, far more than the tail keeps, so the text must go to the file and the channel must
    // fill.
    constexpr std::size_t total = 4 << 20;
    std::string text(total, 'z');
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < total) {
            auto n = ::write(p.write, text.data() + at, std::min<std::size_t>(65536, total - at));
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        ::close(p.write);
    });
    auto channel = std::make_shared<Channel>(io, channel_entries);
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    CollectionToken token;
    // Serves as a gate and not as a clock: the sink waits on it until `cancel` ends the wait.
    net::steady_timer gate(io, std::chrono::hours(24));
    bool gate_open = false;
    Seen seen;
    auto sink = std::make_shared<std::function<net::awaitable<void>(std::string)>>(
        [&](std::string chunk) -> net::awaitable<void> {
            note(seen, chunk);
            if (!gate_open) {
                boost::system::error_code ec;
                // Cancelling completes the wait with an error, which would be thrown here if it
                // were not redirected.
                co_await gate.async_wait(net::redirect_error(net::use_awaitable, ec));
            }
        });
    std::optional<Stream> result;
    auto capture = std::make_shared<Capture>([&]() -> norvo_platform::sys::Result<SpillFile> {
        auto fd = NORVO_TRY(folder.create("1-2.stdout"));
        return SpillFile{.fd = std::move(fd), .path = (folder.path() / "1-2.stdout").string()};
    });
    net::co_spawn(io, forward(channel, sink, dropped), [](std::exception_ptr e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            std::optional<net::posix::stream_descriptor> pipe(std::in_place, io, p.read);
            std::optional<Tap> tap(Tap{channel, dropped, token, OutputStream::stdout_stream});
            result = co_await collect(std::move(pipe), capture, std::move(tap));
            // Set before the cancel, so that later chunks pass without waiting on the timer again.
            // Both come before `end`, which needs room in the channel and would wait forever
            // behind a stuck sink.
            gate_open = true;
            gate.cancel();
            co_await end(*channel);
        },
        net::detached);
    // Once the reader is held back by the full channel, the run gives up on the sink.
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            net::steady_timer poll(io);
            // Waits until the file has bytes and the sink holds a chunk, so that the token fires
            // in the middle of the stream.
            while (capture->written() == 0 || seen.raw.empty()) {
                poll.expires_after(std::chrono::milliseconds(5));
                co_await poll.async_wait(net::use_awaitable);
            }
            token.fire();
        },
        net::detached);
    io.run();
    writer.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tail.size(), tail_size);
    ASSERT_TRUE(result->path);
    // Dropping concerns the live copy only; the file still has all 4,194,304 bytes.
    EXPECT_EQ(std::filesystem::file_size(*result->path), total);
    EXPECT_GT(seen.dropped, 0u);
    // Each byte was either delivered to the sink or counted as dropped, never both and never
    // neither.
    EXPECT_EQ(seen.data.size() + seen.dropped, total);
}

}  // namespace
}  // namespace norvo_machine::tools::exec

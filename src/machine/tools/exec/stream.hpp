#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "machine/tools/exec/capture.hpp"

/// The readers of a command's two output streams and the forwarder of their live copy. All run
/// on one strand of the async runtime.
namespace norvo_machine::tools::exec {

/// Entries from the readers to the forwarder.
using Channel =
    boost::asio::experimental::channel<void(boost::system::error_code, OutputStream, std::string)>;

/// The call's output sink: takes one chunk's JSON and completes when it has taken it.
using Sink = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

/// Fired when the run stops waiting for a slow sink: readers then drop what does not fit.
/// Copies share one flag.
class CollectionToken {
public:
    CollectionToken() : fired_(std::make_shared<std::atomic<bool>>(false)) {}

    void fire() const { fired_->store(true, std::memory_order_release); }

    bool fired() const { return fired_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> fired_;
};

/// What a reader needs to feed the live stream.
struct Tap {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    CollectionToken token;
    OutputStream stream = OutputStream::stdout_stream;
};

/// Reads one stream to its end into `capture` (and the tap when there is one). Without a pipe
/// the stream is empty.
boost::asio::awaitable<Stream> collect(std::optional<boost::asio::posix::stream_descriptor> pipe,
                                       std::shared_ptr<Capture> capture, std::optional<Tap> tap);

/// Reads one stream to its end into `capture`, without a live copy, and calls `done` with the
/// stream once it ended; a read cancelled through `abort` ends it as the end of the stream does.
/// The same as `collect` without a tap, on plain callbacks instead of a coroutine. `done` runs
/// on the pipe's executor and is handed the pipe, still open, so that its caller chooses when
/// it closes.
void read_to_end(boost::asio::posix::stream_descriptor pipe, std::shared_ptr<Capture> capture,
                 boost::asio::cancellation_slot abort,
                 std::move_only_function<void(Stream, boost::asio::posix::stream_descriptor)> done);

/// Tells the forwarder that no entry follows; the run sends it once both readers ended. (A
/// closed channel would drop the entries still buffered.)
boost::asio::awaitable<void> end(Channel& channel);

/// Batches the channel's entries and hands them to the sink as chunks, one at a time, every
/// 100 ms or when a stream's batch reaches 32 KiB; ends at the end entry or a closed channel.
boost::asio::awaitable<void> forward(std::shared_ptr<Channel> channel, Sink sink,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped);

}  // namespace norvo_machine::tools::exec

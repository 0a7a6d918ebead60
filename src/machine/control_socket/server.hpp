#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/semaphore.hpp"
#include "machine/control/control.hpp"
#include "machine/control_transport/accept.hpp"
#include "machine/control_transport/bind.hpp"

/// The server side of control.sock: the accept loop and one task per connection.
namespace norvo_machine::control_socket {

/// Largest JSON part of a client's frame, inclusive.
inline constexpr std::size_t max_request_bytes = 1'048'576;

struct ServeOptions {
    /// Connections served at once; the next one is refused as busy.
    std::size_t max_connections = 16;
    /// Decoded requests a connection's reader may hold before it stops reading.
    std::size_t queue = 8;
    /// Bound on writing one answer or event.
    std::chrono::nanoseconds write_bound = std::chrono::seconds{10};
    /// Time from the accept for the first whole request; a connection that sends none by then
    /// is closed, so that silent clients cannot hold every slot.
    std::chrono::nanoseconds first_request_bound = std::chrono::seconds{5};
    /// The desktop app's executable, for the signed-app mark; none marks no peer.
    std::optional<std::filesystem::path> app{};
    /// A home for each admitted connection, a one-thread context that its reading, answers
    /// and events keep to its end; none: a strand of the listener's executor.
    std::function<boost::asio::any_io_executor()> homes{};
};

/// One read of the frame reader: a request, the clean end of the stream, or the text of
/// what made the stream unusable.
struct StreamEnd {};

struct BadMessage {
    std::string text;
};

using ReadItem = std::variant<control_transport::Request, StreamEnd, BadMessage>;

/// The bytes a connection's reader took from its stream beyond the frame it decoded: a frame that
/// arrived whole is taken in one read, and the next read starts with what followed it.
class ReadAhead {
public:
    static constexpr std::size_t capacity = 4096;

    ReadAhead() : bytes_(std::make_unique<char[]>(capacity)) {}

    std::size_t size() const { return end_ - begin_; }

    char const* data() const { return bytes_.get() + begin_; }

    void consume(std::size_t n);
    /// The room after the bytes held, which move to the front first.
    boost::asio::mutable_buffer room();

    void filled(std::size_t n) { end_ += n; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

/// Reads one request frame: the announced length is checked against max_request_bytes
/// before anything of the JSON is gathered, and a frame with an attachment is refused.
boost::asio::awaitable<ReadItem> read_request(control_transport::Stream& stream, ReadAhead& ahead);

/// Accepts connections until `stop` is cancelled, then removes control.sock from the
/// control's folder. Each admitted connection runs on its own home or strand.
boost::asio::awaitable<void> serve(control_transport::Listener listener,
                                   control::ControlPtr control, norvo_link::CancelToken stop,
                                   ServeOptions options = {});

/// Serves one admitted connection until the peer leaves, a write fails or `stop` is
/// cancelled (then it writes "shutdown" first). Runs on a strand or a one-thread context,
/// where `accepted.io` lives too.
boost::asio::awaitable<void> connection(control_transport::Accepted accepted,
                                        control::ControlPtr control, norvo_link::CancelToken stop,
                                        norvo_link::Semaphore::Permit permit, ServeOptions options);

}  // namespace norvo_machine::control_socket

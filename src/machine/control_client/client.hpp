#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "ipc/io_error.hpp"
#include "machine/control_transport/blocking_stream.hpp"
#include "machine/control_transport/messages.hpp"
#include "tools/tool_error.hpp"

/// The blocking client of control.sock that short-lived commands use.
namespace norvo_machine::control_client {

using control_transport::Event;

enum class CallErrorKind {
    not_running,  // nothing listens at the socket path
    io,           // connecting, verifying, writing, reading or understanding failed
    tool,         // the service answered with `err`
};

struct CallError {
    CallErrorKind kind = CallErrorKind::io;
    norvo_ipc::IoError io{};
    norvo_tools::ToolError tool{};

    /// The I/O error's text, or the tool error's message alone.
    std::string message() const { return kind == CallErrorKind::tool ? tool.message : io.text; }
};

template <class T>
using CallResult = std::expected<T, CallError>;

/// The error of an answer that has neither `ok` nor `err`.
norvo_ipc::IoError invalid();

class Client {
public:
    /// Connects to `path`, checks that the server runs as our effective user, sets 60 s read
    /// and 10 s write time-outs and greets it with hello as `client_name`.
    static CallResult<Client> connect(std::filesystem::path const& path,
                                      std::string_view client_name);

    /// A client over a stream that is already connected and verified (tests and fuzzing).
    static CallResult<Client> greet(control_transport::BlockingStream io,
                                    std::string_view client_name);

    /// Sends one request and reads until its answer (or an id-0 answer) arrives; events read
    /// meanwhile are queued in pending().
    CallResult<boost::json::value> call(std::string_view op, boost::json::value args);

    /// Writes one request frame; returns its id.
    norvo_ipc::IoResult<std::uint64_t> send(std::string_view op, boost::json::value args);

    /// The next frame's JSON as it is, nothing at a clean end of the stream.
    norvo_ipc::IoResult<std::optional<boost::json::value>> read_raw();

    /// Subscribes to `topics`, or to the server's default topics when the list is empty.
    CallResult<boost::json::value> subscribe(std::vector<std::string> const& topics);

    boost::json::value const& greeting() const { return greeting_; }

    std::deque<Event>& pending() { return pending_; }

    control_transport::BlockingStream& io() { return io_; }

private:
    explicit Client(control_transport::BlockingStream io) : io_(std::move(io)) {}

    /// After a failed send: the id-0 answer the server left before it closed, if any.
    std::optional<CallResult<boost::json::value>> read_refusal();

    std::deque<Event> pending_;
    boost::json::value greeting_{};
    control_transport::BlockingStream io_;
    std::uint64_t next_id_ = 0;
};

/// Reads an answer frame's `ok`/`err` for `call` from a server's JSON; exposed for fuzzing.
CallResult<boost::json::value> answer_of(boost::json::object const& answer);

}  // namespace norvo_machine::control_client

#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace norvo_machine::entry {

/// A failure of the local control client.
struct CallError {
    enum class Kind {
        not_running,  // the socket is missing or refuses the connection
        io,           // any other input or output failure
        tool,         // the service refused: `code`, `message` and maybe `details`
    };

    Kind kind = Kind::io;
    std::string message;  // the system error's text, or the refusal's message
    std::string code{};   // tool: the snake_case error code
    std::optional<boost::json::value> details{};
};

template <class T>
using CallResult = std::expected<T, CallError>;

/// One greeted connection to the running service's control socket.
class ControlConnection {
public:
    virtual ~ControlConnection() = default;
    /// Calls `op` with `args` and returns the answer's `ok` value.
    virtual CallResult<boost::json::value> call(std::string_view op,
                                                boost::json::value const& args) = 0;
    /// Subscribes the connection to the events of `topics`.
    virtual CallResult<void> subscribe(std::vector<std::string> const& topics) = 0;
    /// Removes the read time-out, so that reads wait without limit.
    virtual CallResult<void> clear_read_timeout() = 0;
    /// The next JSON value that arrives; nothing at the end of the stream.
    virtual CallResult<std::optional<boost::json::value>> read_raw() = 0;
};

using ControlConnectionPtr = std::unique_ptr<ControlConnection>;

/// Connects to `socket` as the client `client_name` and says hello.
class ControlConnector {
public:
    virtual ~ControlConnector() = default;
    virtual CallResult<ControlConnectionPtr> connect(std::filesystem::path const& socket,
                                                     std::string_view client_name) const = 0;
};

/// The connector of this program: the control client over `control.sock`, which checks that
/// the server runs as our user and greets it.
ControlConnector const& local_control_connector();

}  // namespace norvo_machine::entry

#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "machine/control_transport/messages.hpp"
#include "machine/control_transport/peer.hpp"
#include "tools/tool_error.hpp"

/// The greeting and the subscriptions of one control connection.
namespace norvo_machine::control_socket {

using control_transport::Answer;
using control_transport::PeerFacts;
using control_transport::Request;

inline constexpr std::uint64_t protocol = 1;

/// A connection's topic list: absent until its first successful subscribe.
using Topics = std::optional<std::vector<std::string>>;

struct Greeting {
    Answer answer;
    /// Close the connection once the answer is written.
    bool close = false;
};

/// Answers a request that comes before a successful hello. `hello` is the service's hello
/// object; with protocol 1 it is answered with `peer` set to {"signed_app": mark} and
/// `hello_done` becomes true. Anything else is refused and closes the connection.
Greeting greet(boost::json::object hello, PeerFacts const& peer, Request const& request,
               bool& hello_done);

/// Sets `topics` from a subscribe request's `args` and answers {"topics": [...]}; a refusal
/// leaves `topics` as it was.
std::expected<boost::json::value, norvo_tools::ToolError> subscribe(boost::json::value const& args,
                                                                    Topics& topics);

/// Whether a connection with `topics` writes an event of `topic`.
bool wants(Topics const& topics, std::optional<std::string_view> topic);

}  // namespace norvo_machine::control_socket

#pragma once

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "machine/control_transport/bind.hpp"
#include "machine/control_transport/peer.hpp"

namespace norvo_machine::control_transport {

using Stream = boost::asio::local::stream_protocol::socket;

/// One admitted connection: its peer facts, the process that connected when it could be
/// read, and the stream.
struct Accepted {
    PeerFacts facts;
    std::optional<PeerProcess> peer;
    Stream io;
};

/// A peer of another user, or one whose user could not be read: closed without a word.
struct Refused {};

using AcceptOutcome = std::variant<Refused, Accepted, boost::system::error_code>;

/// Waits for the next connection on `listener` and checks its peer against our effective
/// user. A refused peer's stream is closed before this returns.
boost::asio::awaitable<AcceptOutcome> accept(Listener& listener);

/// accept without taking the process: an Accepted's `peer` is left empty for take_process, so a
/// connection refused later (as busy) costs no reading of /proc.
boost::asio::awaitable<AcceptOutcome> accept_user(Listener& listener);

/// Takes the process that connected `accepted` into its `peer`; called at once after the accept,
/// while that process is the one that connected.
void take_process(Accepted& accepted);

}  // namespace norvo_machine::control_transport

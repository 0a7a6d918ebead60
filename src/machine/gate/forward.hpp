#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/outbox.hpp"
#include "link/stream.hpp"
#include "machine/gate/local_request.hpp"
#include "machine/gate/timer.hpp"
#include "wire/gate_body.hpp"

/// Forwarding of one admitted gate request to its local port, and the tunnel after a 101.
namespace norvo_machine::gate {

inline constexpr std::size_t max_frame_bytes = 65536;

/// What the read loop hands to the forwarding task of one admitted request.
struct Forward {
    LocalRequest request;
    norvo_wire::gate::GateBody body{};
    /// The pending acceptance of the request's stream.
    norvo_link::stream::Pending pending;
    norvo_link::Outbox outbox;
    /// Cancelled when the link ends.
    norvo_link::CancelToken link{};
    std::uint64_t epoch = 0;
};

/// The forwarding task: claims the stream, connects to 127.0.0.1 on the request's port (5 s),
/// sends the head and the request body from the stream while it reads the answer, reports the
/// answer's head as gate_head (or gate_refused unreachable or bad_request), streams the answer
/// body as numbered frames of at most 65,536 bytes and the FIN, and finishes the stream. After a
/// 101 to an upgrade it tunnels bytes both ways. Any other end resets the stream. A `length`
/// body that carries more or fewer bytes than it says ends the forward. All limits (90 s for
/// the head, 100 s without a body frame or tunnel traffic) run on `timer`. Gives nothing; runs
/// on a serial executor (a strand or a one-thread context).
boost::asio::awaitable<void> forward(Forward job, Timer const& timer = steady_timer());

/// `bytes` cut into consecutive pieces of at most 65,536 bytes.
std::vector<std::vector<std::uint8_t>> cut(std::span<std::uint8_t const> bytes);

}  // namespace norvo_machine::gate

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/wake.hpp"
#include "machine/identity/identity.hpp"
#include "machine/link/link_error.hpp"
#include "machine/link/live.hpp"
#include "machine/link/state_watch.hpp"
#include "machine/link/websocket.hpp"
#include "wire/envelope.hpp"
#include "wire/plan_view.hpp"

namespace norvo_machine::link {

/// Why the read loop ended without an error.
enum class ReadEnd { stopped, ceiling_changed, link_token };

using ReadOutcome = std::expected<ReadEnd, LinkError>;

/// The link's read loop: waits for the next server message, the stop request, the link's own
/// end, a ceiling or pause change, the keep-alive tick, stream-reset deadlines and the end of
/// spawned tasks, and acts on each. Branches that are ready together are taken in an order the
/// injected randomness picks.
boost::asio::awaitable<ReadOutcome> read(Live& live, RecvHalfPtr recv,
                                         identity::Identity const& identity, StateWatch& state,
                                         norvo_link::CancelToken stop, CeilingWatch& ceiling,
                                         JoinSet& joins);

/// The text of a message written straight to the carrier, or `Protocol` with the encoding
/// error's text.
std::expected<std::string, LinkError> control(norvo_wire::Envelope const& envelope);

/// Replaces the plan inside `Up` when it differs; any other state drops it.
void new_plan(StateWatch& state, norvo_wire::PlanView plan);

}  // namespace norvo_machine::link

#pragma once

#include "machine/link/link_services.hpp"
#include "machine/link/live.hpp"

namespace norvo_machine::link {

/// The server's word to pause: without a control service only logged; otherwise the pause
/// file is written, the pause announced and the status published by a task in `joins`, unless
/// the machine is paused already. Never blocks the read loop.
void pause_from_server(LinkControlPtr const& control, Live& live, JoinSet& joins);

/// The task's work: writes "paused by the server at {unix seconds}\n" into the pause file
/// unless it exists, releases computer-use input, stores and announces the pause and
/// publishes the status.
boost::asio::awaitable<void> pause_by_server(LinkControlPtr control, std::uint64_t unix_seconds);

}  // namespace norvo_machine::link

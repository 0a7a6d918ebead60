#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "machine/identity/identity.hpp"
#include "machine/link/link_config.hpp"
#include "machine/link/link_services.hpp"
#include "machine/link/machine_info.hpp"
#include "machine/link/reconnect.hpp"
#include "machine/link/state_watch.hpp"

namespace norvo_machine::link {

/// What one link lifetime borrows; the reconnect loop owns all of it and keeps it across
/// sessions.
struct SessionInputs {
    /// The server address, as dialled.
    std::string server;
    identity::Identity const& identity;
    MachineInfo const& machine;
    LinkConfig const& config;
    SessionServices services;
    /// The session publishes `Up` on it once the server welcomed the machine.
    StateWatch& state;
    /// The service's stop request: cancelling it ends the link cleanly.
    norvo_link::CancelToken stop;
    /// Set to the monotonic time at which the link came up.
    std::optional<Instant>& up_since;
};

/// One lifetime of the link: dials once, and while the link is up reads, writes and feeds
/// until it ends; then settles what hung on it (running calls get 5 s, then are aborted with
/// 1 s more; unsent task events and usage go back), and closes with 1000 within 2 s when the
/// end was local. Success with true: the ceiling changed (dial again at once); with false:
/// stopped. Otherwise why the link failed. Runs on the caller's strand (or a one-thread
/// context); call tasks run beside it on the same io_context.
boost::asio::awaitable<SessionOutcome> session(SessionInputs in);

}  // namespace norvo_machine::link

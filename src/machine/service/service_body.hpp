#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "link/cancel_token.hpp"
#include "link/clock.hpp"
#include "machine/control/control.hpp"
#include "machine/identity/identity.hpp"
#include "machine/link/link_config.hpp"
#include "machine/link/machine_info.hpp"
#include "machine/link/random.hpp"
#include "machine/service/link_state_channel.hpp"
#include "machine/service/reconnect_loop.hpp"
#include "machine/service/seams.hpp"
#include "machine/tasks/tasks.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::service {

/// What the preparation hands to the service body.
struct ServiceInputs {
    norvo_platform::Facts facts;
    identity::Identity const* identity = nullptr;
    link::LinkConfig config{};
    /// From `--server` or machine.json.
    std::string server{};
    /// From `--name` or machine.json; the host name stands in without one.
    std::optional<std::string> name{};
    bool isolated = false;
    /// The desktop app's executable, for control.sock's signed-app mark; none marks no peer.
    std::optional<std::filesystem::path> app{};
    Toolbox toolbox;
    SessionsPtr sessions{};
};

/// What a link session is bound with once the body has made it; lives as long as the body.
struct SessionContext {
    identity::Identity const& identity;
    link::MachineInfo const& machine;
    link::LinkConfig const& config;
    tasks::Tasks tasks;
    LinkStateChannel& states;
    control::ControlPtr control;
    /// None without an index or a ledger.
    SessionsPtr sessions{};
    UsagePtr usage{};
};

/// Makes the session the reconnect loop runs, over the body's own state.
using SessionFactory = std::function<Session(SessionContext const& context)>;

/// How the body runs: its executors, clocks, streams and the pieces tests replace.
struct BodyParts {
    /// The home of the body and of the link it holds.
    boost::asio::any_io_executor executor{};
    /// The next home for a background task or a control connection, each a one-thread context;
    /// none: each runs on a strand of `executor`.
    std::function<boost::asio::any_io_executor()> homes{};
    /// The blocking pool.
    boost::asio::any_io_executor blocking{};
    /// The process's interrupt and terminate signals, set up for the life of the process; none:
    /// only `root` stops the service.
    boost::asio::signal_set* signals = nullptr;
    SessionFactory sessions{};
    Seams seams{};
    control::StatusProbesPtr probes{};
    norvo_link::Clock const* clock = nullptr;
    link::Random* random = nullptr;
    Sleep sleep{};
    /// Standard error, for the lines the service prints itself.
    std::ostream* err = nullptr;
    /// The root token; cancelling it is the stop request.
    norvo_link::CancelToken root{};
    /// Asks the service manager to start the new program; called before the body returns 75.
    std::function<void(norvo_platform::Facts const&)> exit_for_new_program{};
    /// The task table's timings.
    tasks::Timings timings{};
};

/// The process's exit status (0 or 75), or the error the program prints before it exits 1.
using BodyResult = std::expected<std::uint8_t, std::string>;

/// The service: takes machine.lock in the ownership folder (a second service prints "norvo:
/// machine already running" and gives 0), opens the usage ledger, settles a self-update trial,
/// serves control.sock, starts the background tasks, holds the link in the reconnect loop until
/// the stop, and then shuts down in order: tasks stopped, link shown down, the root token
/// cancelled (control.sock goes), the self-update loop awaited. 75 when that loop installed a
/// new program; the kept link failure's text when one ended the service; 0 otherwise.
boost::asio::awaitable<BodyResult> run(ServiceInputs inputs, BodyParts parts);

}  // namespace norvo_machine::service

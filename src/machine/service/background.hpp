#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "link/cancel_token.hpp"
#include "machine/control/control.hpp"
#include "machine/link/link_state.hpp"
#include "machine/link/random.hpp"
#include "machine/service/link_state_channel.hpp"
#include "machine/service/reconnect_loop.hpp"
#include "machine/service/seams.hpp"
#include "machine/status/link_status.hpp"
#include "machine/tasks/tasks.hpp"
#include "machine/toolbox/toolbox.hpp"

/// The service's background tasks, each run on a strand of its own until its end.
namespace norvo_machine::service {

/// The link's state as the status shows it.
status::LinkState status_state(link::LinkState const& state);

/// Waits for the first interrupt or terminate signal and cancels `root`. The set keeps its
/// handlers for the life of the process, so later signals are absorbed.
boost::asio::awaitable<void> watch_signals(boost::asio::signal_set& signals,
                                           norvo_link::CancelToken root);

/// Copies every new link state into the control service's link status and publishes the
/// status, until `done` is cancelled. Two changes in quick succession may show as the later.
boost::asio::awaitable<void> publish_link_states(LinkStateReceiver states,
                                                 control::ControlPtr control,
                                                 norvo_link::CancelToken done);

/// Scans the session index on the blocking pool at once and then every 300 s, until `stop` is
/// cancelled. A scan that runs when the stop comes is finished first.
boost::asio::awaitable<void> scan_sessions(SessionsPtr sessions,
                                           boost::asio::any_io_executor blocking,
                                           norvo_link::CancelToken stop, Sleep sleep,
                                           link::Random& random);

/// Stops every task once each time the machine becomes paused, until `stop` is cancelled.
boost::asio::awaitable<void> stop_tasks_on_pause(tasks::Tasks tasks, Toolbox toolbox,
                                                 norvo_link::CancelToken stop);

}  // namespace norvo_machine::service

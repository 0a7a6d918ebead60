#pragma once

#include <deque>

#include <boost/asio/awaitable.hpp>

#include "machine/link/live.hpp"
#include "wire/envelope.hpp"

/// What the machine tells the server unasked while a link is up: its tasks, the coding
/// agents' session files, their usage per hour and whether the owner paused it.
namespace norvo_machine::link::feed {

inline constexpr std::size_t files_per_message = 500;
inline constexpr std::size_t hours_per_take = 200;
inline constexpr std::int64_t resend_window_s = 172'800;

/// Runs until the link token fires or a message cannot be queued: first `inventory` and, with
/// a control service, `paused`; then a cycle on every task event, index or ledger change,
/// pause change and ping period.
boost::asio::awaitable<void> feed(Live& live);

/// Gives the task events and usage slices among the writer's unsent envelopes back to the
/// task table and the usage ledger (none: slices are dropped), so the next link sends them.
boost::asio::awaitable<void> return_task_events(LinkTasks const& tasks, FeedUsage* usage,
                                                std::deque<norvo_wire::Envelope> unsent);

}  // namespace norvo_machine::link::feed

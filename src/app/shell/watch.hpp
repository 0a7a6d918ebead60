#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/json/value.hpp>

#include "app/host/bridge.hpp"
#include "app/host/continuity.hpp"
#include "app/shell/loop.hpp"
#include "lifecycle/systemctl.hpp"

/// The two background threads that keep the app in step with the machine service.
namespace norvo_app::shell::watch {

/// Every 200 ms tick.
inline constexpr auto tick = std::chrono::milliseconds{200};
/// A status request every 10th tick, the first at once.
inline constexpr int ticks_per_poll = 10;

struct PollerParts {
    std::shared_ptr<loop::Queue> queue;
    /// Asks the machine for "status.get" with {}.
    std::function<norvo_app_host::bridge::Result<boost::json::value>()> ask;
    std::shared_ptr<norvo_app_host::continuity::Tracker> tracker;
    std::atomic<bool> const& term;
    /// Sleeps one tick, the whole of it even when a signal interrupts.
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// The machine's status, or none when it did not answer or the answer does not read.
loop::Status poll(PollerParts const& parts);

/// The poller thread's body: a status to the loop every 10 ticks, one `ev::Quit` when the
/// terminate flag is seen, and an end when the loop is gone.
void run_poller(PollerParts parts);

/// Sleeps `d`, resuming after an interrupting signal for the time that remained.
void sleep_through(std::chrono::milliseconds d);

/// The restarter's one attempt after the machine program was replaced: when the machine
/// service runs, restart it and say how that went on `err`, naming `label`.
void restart_machine(norvo_lifecycle::setup::CommandRunner const& commands,
                     std::string const& label, std::ostream& err);

}  // namespace norvo_app::shell::watch

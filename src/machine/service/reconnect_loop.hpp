#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/clock.hpp"
#include "machine/link/link_config.hpp"
#include "machine/link/link_error.hpp"
#include "machine/link/random.hpp"
#include "machine/link/reconnect.hpp"
#include "machine/service/link_state_channel.hpp"
#include "machine/service/seams.hpp"
#include "machine/status/link_status.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "observe/span.hpp"

namespace norvo_machine::service {

/// The target of the service's own log events.
inline constexpr std::string_view service_target = "norvo_machine::service";

using Instant = std::chrono::steady_clock::time_point;

/// What one link lifetime gets from the loop besides what it was bound with.
struct SessionArgs {
    std::string server;
    /// The round's token: the stop request.
    norvo_link::CancelToken stop;
    /// The up-since slot, which the session fills with the monotonic time when the link is up.
    std::shared_ptr<std::optional<Instant>> up_since;
    /// The attempt's "link" span; the session records `epoch` in it at welcome.
    norvo_observe::Span span;
};

/// One link lifetime: dials once and, when the link comes up, holds it until it ends. Success
/// says whether the ceiling changed (false: stopped).
using Session = std::function<boost::asio::awaitable<link::SessionOutcome>(SessionArgs)>;

/// Waits for a duration; cancelled like any Asio operation. Tests move a fake clock instead.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

/// A sleep on a steady timer of the calling coroutine's executor.
Sleep timer_sleep();

/// Waits `delay` or until `stop` is cancelled, the two polled in an order drawn from `random`.
/// True when the stop came first (or had come already).
boost::asio::awaitable<bool> wait_or_stop(Sleep const& sleep, std::chrono::nanoseconds delay,
                                          norvo_link::CancelToken const& stop,
                                          link::Random& random);

/// What the reconnect loop borrows for its whole run. Every pointer is non-null.
struct ReconnectParts {
    /// The 43-character base64 identity key.
    std::string machine_id;
    link::LinkConfig const* config = nullptr;
    LinkStateChannel* states = nullptr;
    Session session{};
    Toolbox toolbox;
    ReapUploads reap_uploads{};
    ReleaseComputer release_computer{};
    norvo_link::Clock const* clock = nullptr;
    link::Random* random = nullptr;
    Sleep sleep{};
};

struct Reporting;

/// The inner loop: checks the address, then dials `server` again and again with back-off while
/// the failures are passing ones (carrier, protocol, silence, closed), and at once after a
/// ceiling change. Leaves with success on the stop, or with a failure of a fatal kind, or with
/// the refusal of the server's certificate when that ended the last attempt before the stop.
/// The upload reaper runs beside it and has finished when this returns.
/// With `reporting`, a server certificate that is refused is logged at error level once per
/// change of reason and shown in the status while the dials go on.
boost::asio::awaitable<std::expected<void, link::LinkError>> run_link(
    ReconnectParts& parts, std::string server, norvo_link::CancelToken stop,
    Reporting* reporting = nullptr);

/// What the outer loop reports to and where it prints.
struct Reporting {
    status::LinkStatus* status = nullptr;
    /// Publishes the status to local clients.
    std::function<boost::asio::awaitable<void>()> publish{};
    /// Standard error, for the "norvo: " lines.
    std::ostream* err = nullptr;
    /// The config folder whose machine.json follows a move.
    std::filesystem::path config_dir{};
};

/// The outer loop: rounds of the inner loop on child tokens of `root` until the stop. A refused
/// key or an exceeded plan is shown and retried every 60 s; an allowed move is followed at
/// once (`server` becomes the new address and machine.json is rewritten); any other failure is
/// shown, and the loop then only waits for the stop. Returns the failure the service keeps
/// (and fails with after its shutdown): none after an ordinary stop, and none for a refusal,
/// an exceeded plan or an allowed move that met the stop; a certificate still refused at the
/// stop is kept.
boost::asio::awaitable<std::optional<link::LinkError>> reconnect(ReconnectParts& parts,
                                                                 Reporting& reporting,
                                                                 std::string& server,
                                                                 norvo_link::CancelToken root);

}  // namespace norvo_machine::service

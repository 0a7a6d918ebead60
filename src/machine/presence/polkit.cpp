/*
 * Runs pkcheck for one process and turns its outcome into either nothing or a failure text. The
 * command line is built separately from the run, and a pace callback ends the wait at the deadline
 * or when the caller says stop. Exit status alone decides success; error output only serves to
 * explain a failure.
 */
#include "machine/presence/polkit.hpp"

#include <fmt/format.h>
#include <optional>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/sys_capture.hpp"

namespace norvo_machine::presence {

namespace sys = norvo_platform::sys;

// pid 42 started at tick 900 by uid 1000 becomes "42,900,1000". The start time keeps a later
// process that reuses the pid from matching.
std::vector<std::string> pkcheck_args(PolkitSubject const& subject) {
    return {"--action-id", std::string(action_id), "--process",
            fmt::format("{},{},{}", subject.pid, subject.start_ticks, subject.uid),
            "--allow-user-interaction"};
}

std::expected<void, std::string> ask_polkit(PolkitSubject const& subject,
                                            PolkitOptions const& options) {
    using Clock = std::chrono::steady_clock;
    // A deadline past the clock's range means no deadline.
    auto const start = Clock::now();
    // Comparing with the room left avoids computing `start + timeout` first, which could overflow.
    auto const room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    std::optional<Clock::time_point> deadline;
    if (options.timeout < room) {
        deadline = start + options.timeout;
    }
    sys::CaptureOptions capture;
    // Without this there would be no pkcheck text to read below.
    capture.keep_error_output = true;
    capture.pace = [&] {
        return (!deadline || Clock::now() < *deadline) && (!options.go_on || options.go_on());
    };
    auto ran = sys::capture(options.pkcheck, pkcheck_args(subject), capture);
    if (!ran) {
        if (ran.error().code == ETIMEDOUT) {
            return std::unexpected(std::string(no_answer));
        }
        return std::unexpected(fmt::format("could not run pkcheck: {}", ran.error().message()));
    }
    if (ran->succeeded()) {
        return {};
    }
    auto said = norvo_base::utf8::lossy(norvo_base::trim_space(ran->error_output));
    if (said.empty()) {
        return std::unexpected(std::string("not confirmed"));
    }
    // pkcheck's own words when no polkit daemon answers on the system bus.
    if (said.starts_with("Error getting authority")) {
        return std::unexpected(std::string(no_authority));
    }
    return std::unexpected(std::move(said));
}

}  // namespace norvo_machine::presence

#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <unistd.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "eye-macos/presence.hpp"
#include "platform/proc_text.hpp"
#include "platform/sys.hpp"
#include "platform/sys_capture.hpp"

namespace norvo_eye_macos::presence {

namespace sys = norvo_platform::sys;
using Clock = std::chrono::steady_clock;

std::vector<std::string> pkcheck_args(pid_t pid, std::uint64_t start_ticks, uid_t uid) {
    return {"--action-id", std::string(action_id), "--process",
            fmt::format("{},{},{}", pid, start_ticks, uid), "--allow-user-interaction"};
}

std::expected<void, std::string> ask(std::string_view, std::chrono::milliseconds timeout,
                                     Options const& options) {
    pid_t const pid = options.pid != 0 ? options.pid : ::getpid();
    auto stat = sys::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) {
        return std::unexpected(
            fmt::format("could not read the process's start time: {}", stat.error().message()));
    }
    auto line = norvo_platform::proc::parse_stat(*stat);
    if (!line) {
        return std::unexpected(std::string("could not read the process's start time"));
    }

    // A deadline past the clock's range means no deadline.
    auto const start = Clock::now();
    auto const room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    std::optional<Clock::time_point> deadline;
    if (timeout < room) {
        deadline = start + timeout;
    }
    sys::CaptureOptions capture;
    capture.keep_error_output = true;
    capture.pace = [&] { return !deadline || Clock::now() < *deadline; };
    auto ran =
        sys::capture(options.pkcheck, pkcheck_args(pid, line->start_ticks, ::getuid()), capture);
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

}  // namespace norvo_eye_macos::presence

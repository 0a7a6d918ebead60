#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "link/clock.hpp"
#include "machine/link/link_error.hpp"

namespace norvo_machine::link {

/// The target of the reconnect loop's log events.
inline constexpr std::string_view diagnostics_target = "norvo_machine::link::diagnostics";

/// How one link lifetime ended: success with the ceiling-changed flag (false: stopped), or
/// the error that ended it.
using SessionOutcome = std::expected<bool, LinkError>;

/// The reconnect loop's log state for one run: it logs each dial, how each attempt ended, each
/// scheduled retry, and at most once a minute that the link is still down. Touched only by the
/// loop's task.
class Reconnect {
public:
    using Instant = std::chrono::steady_clock::time_point;

    /// `machine_key` is the identity key's base64 text; events name its first 8 characters.
    Reconnect(std::string_view machine_key, norvo_link::Clock const& clock);

    /// Counts the attempt, logs "dialling" and returns the attempt's start.
    Instant begin();

    /// Logs how the attempt ended: "link stopped" (warning) for a fatal error, "link attempt
    /// failed" (debug) for a later attempt that never came up, "link down" (info) otherwise.
    /// `up_since` is when the link came up, none when it never did.
    void ended(SessionOutcome const& outcome, std::optional<Instant> up_since, Instant started);

    /// Logs "reconnect scheduled" with the delay, and "link still down" (warning) once the link
    /// has been down a minute and no such warning came in the last minute.
    void retry(std::chrono::nanoseconds delay);

    std::string const& machine() const { return machine_; }

    std::uint64_t attempt() const { return attempt_; }

    void set_attempt_for_test(std::uint64_t n) { attempt_ = n; }

private:
    std::uint64_t since(Instant then) const;

    norvo_link::Clock const& clock_;
    std::string machine_;
    std::uint64_t attempt_ = 0;
    Instant down_since_;
    Instant last_warned_;
};

}  // namespace norvo_machine::link

#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "machine/link/link_error.hpp"

namespace norvo_machine::link {

/// The service's exit status when a new program is in place and must be started.
inline constexpr std::uint8_t new_program_status = 75;

/// Whether a failure that the reconnect loop left with is kept when the stop was requested
/// meanwhile, and so makes the service fail after its shutdown. A refusal, an exceeded plan or
/// an allowed move would only have been retried, so a stop ends them cleanly; an unusable
/// address, a TLS failure or a move that is not allowed are kept.
bool kept_at_stop(LinkError const& error, bool move_allowed);

/// The service's result after its shutdown: 75 when the self-update loop installed a new
/// program (a kept failure is dropped), else the kept failure as the error (the caller prints
/// it and exits with 1), else 0. `installed` is none when the self-update task ended
/// abnormally, which counts as no new program.
std::expected<std::uint8_t, LinkError> exit_status(std::optional<LinkError> kept,
                                                   std::optional<bool> installed);

}  // namespace norvo_machine::link

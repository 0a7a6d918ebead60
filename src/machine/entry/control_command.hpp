#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "machine/entry/console.hpp"
#include "machine/entry/control_client.hpp"
#include "machine/entry/failure.hpp"

namespace norvo_machine::entry {

/// `norvo control CALL [ARGS]` against `control.sock` in `config`. Status 0 with the answer
/// (indented JSON) or, for "subscribe", every event line (compact JSON) until the stream ends
/// or the service shuts down; 2 when no service answers; 3 when the service refuses with
/// `needs_presence` and 1 for any other refusal (the refusal as {"err": …} on standard error);
/// 1 with its own line when the connection or greeting fails. Arguments that are not JSON and
/// input or output failures after the greeting are failures.
Status control_command(std::filesystem::path const& config, std::string const& call,
                       std::optional<std::string> const& args, ControlConnector const& connector,
                       Console& console);

}  // namespace norvo_machine::entry

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "machine/config/faults.hpp"

/// The two changes of the exposures: opening a port and stopping a name. Each holds the
/// configuration lock for its whole read-change-write, and writes ceiling.json before
/// exposures.json.
namespace norvo_machine::exposures {

/// The name an exposure of `port` would get (the port in decimal when `name` is none), or
/// the refusal of a bad name or of port 0; nothing is read or written.
std::expected<std::string, std::string> chosen_name(std::uint16_t port,
                                                    std::optional<std::string> const& name);

/// Opens `port` under `name` (the port in decimal when none), public or not: allows the port
/// in ceiling.json's "http" section and appends the exposure at the end of exposures.json,
/// replacing an entry of that name for the same port. Gives the name, or a one-sentence error:
/// a bad name, port 0, the lock, a name open for another port, 32 exposures open, or a file
/// that does not read or write.
std::expected<std::string, std::string> open(std::filesystem::path const& folder,
                                             std::uint16_t port,
                                             std::optional<std::string> const& name, bool public_,
                                             config::Faults& faults = config::no_faults());

/// Stops the first exposure named `name`, and takes its port out of ceiling.json's "http"
/// section when no other exposure uses it. Gives whether it existed, or an error.
std::expected<bool, std::string> stop(std::filesystem::path const& folder, std::string_view name,
                                      config::Faults& faults = config::no_faults());

}  // namespace norvo_machine::exposures

#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "machine/config/machine_config.hpp"
#include "machine/config/platform_profile.hpp"

namespace norvo_machine::enrol {

/// Sets one key of `config` from its text: server, name, daemon.autostart, daemon.restart,
/// gui.enabled, gui.autostart, gui.launch, service.scope, service.manager, update.mode, metrics
/// or install_code. `config` changes only on success; a refusal names the key (the server's
/// names the address) and what it takes.
std::expected<void, std::string> set_key(config::MachineConfig& config, std::string_view key,
                                         std::string_view value);

/// "user" or "system", else "{key} must be `user` or `system`, got `{value}`".
std::expected<config::ServiceScope, std::string> parse_service_scope(std::string_view key,
                                                                     std::string_view value);

/// 1 to 24 characters, each a lower-case ASCII letter, a digit or "-".
bool valid_install_code(std::string_view code);

}  // namespace norvo_machine::enrol

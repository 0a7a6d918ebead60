#pragma once

#include <filesystem>
#include <optional>

#include "machine/usage/catalog.hpp"

namespace norvo_machine::usage {

/// The agent catalogue's presets, the login-shell probe and the installed-agent look, for the
/// usage service. `home` is the user's home folder the look searches under.
AgentCatalogPtr preset_catalog(std::optional<std::filesystem::path> home);

}  // namespace norvo_machine::usage

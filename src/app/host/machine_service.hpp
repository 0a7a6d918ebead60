#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lifecycle/systemctl.hpp"

/// The machine service as the user's systemd unit norvo-machine.service.
namespace norvo_app_host::machine_service {

inline constexpr std::string_view unit = "norvo-machine.service";

/// Whether the unit is active now.
bool running(norvo_lifecycle::setup::CommandRunner const& runner);

/// Restarts the unit: true when systemctl did, false when it ran and refused (no such unit),
/// a text when it could not be started.
std::expected<bool, std::string> kickstart(norvo_lifecycle::setup::CommandRunner const& runner);

/// Restarts, starts or installs the service, in that order; gives the report naming the unit.
/// `program` is the placed machine program, used for the setup run when no unit file exists.
std::expected<std::string, std::string> restart_agent(
    norvo_lifecycle::setup::CommandRunner const& runner,
    std::optional<std::filesystem::path> const& home,
    std::optional<std::filesystem::path> const& program, std::filesystem::path const& config_dir,
    bool default_config_dir);

}  // namespace norvo_app_host::machine_service

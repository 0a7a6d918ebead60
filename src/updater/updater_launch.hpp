#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/launchd_plist.hpp"
#include "lifecycle/service_kinds.hpp"

/// The one-shot job that runs `norvo-updater run REQUEST` outside the requester: its paths, and
/// the launchd declaration or the transient systemd service that carries it.
namespace norvo_updater::updater_launch {

using Text = std::expected<void, std::string>;

/// The four paths of one job.
struct HelperLaunchSpec {
    std::filesystem::path helper;
    std::filesystem::path request;
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;

    /// Every path absolute, traversal-free and control-free; the helper is not the request.
    Text validate() const;
};

/// Empty or relative: "{name} must be absolute"; a control character or a ".." component:
/// "{name} must be absolute, traversal-free, and control-free".
Text validate_absolute_path(std::filesystem::path const& path, std::string_view name);

struct LaunchdOneShotPlan {
    std::string plist;
    std::vector<std::string> bootstrap_args;
    std::vector<std::string> bootout_args;
};

/// The declaration of a job that runs the helper once at load and is never restarted, and the
/// launchctl vectors that load and remove it.
std::expected<LaunchdOneShotPlan, std::string> plan_launchd_one_shot(
    bool system_domain, std::uint32_t uid, std::string const& label,
    std::filesystem::path const& declaration_path, HelperLaunchSpec const& spec);

/// The text as one systemd unit-name segment, escaped as `systemd-escape` does.
std::string systemd_escape(std::string_view text);

/// "norvo-update-{escaped transaction id}.service".
std::string systemd_unit_for(std::string_view transaction_id);

/// The `systemd-run` arguments that start the helper as a transient service of `unit` that
/// systemd forgets once it has ended, its two outputs appended to the logs.
std::expected<std::vector<std::string>, std::string> systemd_run_args(
    norvo_lifecycle::platform::ServiceScope scope, std::string const& unit,
    HelperLaunchSpec const& spec);

}  // namespace norvo_updater::updater_launch

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "machine/config/environment.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/platform_profile.hpp"
#include "machine/config/policy.hpp"

/// The startup policy in force: the environment and one-run request layers over machine.json,
/// the origin of each value, and the two decisions derived from it.
namespace norvo_machine::config {

/// One optional value for each of the seven start-up policy keys; all absent is neutral.
struct StartupLayer {
    std::optional<bool> daemon_autostart{};
    std::optional<RestartPolicy> daemon_restart{};
    std::optional<bool> gui_enabled{};
    std::optional<bool> gui_autostart{};
    std::optional<GuiLaunchMode> gui_launch{};
    std::optional<ServiceScope> service_scope{};
    std::optional<ServiceManager> service_manager{};

    bool operator==(StartupLayer const&) const = default;
};

/// The environment layer.
struct StartupOverrides : StartupLayer {
    /// Reads NORVO_DAEMON_AUTOSTART, NORVO_DAEMON_RESTART, NORVO_GUI_ENABLED,
    /// NORVO_GUI_AUTOSTART, NORVO_GUI_LAUNCH, NORVO_SERVICE_SCOPE and NORVO_SERVICE_MANAGER in
    /// that order; the first one that is set but not acceptable fails the whole layer with its
    /// text ("{} has unsupported value `{}`" for a word outside the list).
    static std::expected<StartupOverrides, std::string> from_env(Environment const& env);
};

/// The request layer: `--request key=value` pairs of one run, never saved.
struct StartupRequest : StartupLayer {
    /// Reads the pairs in order; the first bad pair fails the whole layer with its text.
    static std::expected<StartupRequest, std::string> from_pairs(
        std::span<std::string const> pairs);
};

/// env_value, then an exact match among `names`; otherwise "{} has unsupported value `{}`".
std::expected<std::optional<std::size_t>, std::string> env_enum(
    Environment const& env, std::string_view name, std::span<std::string_view const> names);

/// The loaded configuration with the effective policy values, and where each came from.
struct EffectiveConfig {
    MachineConfig config{};
    ConfigProvenance provenance{};
};

enum class GuiLaunchDecision : std::uint8_t {
    disabled_by_policy,
    autostart_disabled,
    manual,
    unsupported,
    gui_capability_unknown,
    no_interactive_session,
    session_unknown,
    launch_at_login,
    launch_when_daemon_ready,
};

std::string_view to_string(GuiLaunchDecision d);

/// Whether and how the desktop app is started automatically; the first rule that applies wins.
GuiLaunchDecision gui_launch_decision(GuiPolicy const& gui, PlatformProfile const& profile);

struct ServiceResolution {
    ServiceScope scope = ServiceScope::user;
    ServiceManager requested_manager = ServiceManager::auto_;
    ServiceManagerKind selected_manager = ServiceManagerKind::unknown;
    ServiceManagerState state = ServiceManagerState::unknown;

    boost::json::value to_value() const;
    bool operator==(ServiceResolution const&) const = default;
};

/// "auto" or the platform's own manager is "selected"; another manager is a "mismatch". A
/// platform whose own manager is unknown resolves "auto" as "unknown", another as "unsupported".
ServiceResolution resolve_service(ServicePolicy const& service, PlatformProfile const& profile);

/// The `startup_resolution` object of status and configuration answers.
boost::json::value startup_resolution(EffectiveConfig const& effective,
                                      PlatformProfile const& profile);

struct MetricsDecision {
    bool on = true;
    std::string origin;  // "NORVO_NO_METRICS", "DO_NOT_TRACK", "machine.json" or "default"

    bool operator==(MetricsDecision const&) const = default;
};

/// Whether usage metrics are on. NORVO_NO_METRICS and then DO_NOT_TRACK turn them off when set
/// to UTF-8 that is neither empty nor exactly "0"; then the file's value; else on.
MetricsDecision metrics_origin(std::optional<bool> file_value, Environment const& env);

/// "{path}: rollback safety backup could not be created: {error}"
std::string rollback_backup_failure(std::string_view path, std::string_view error);

}  // namespace norvo_machine::config

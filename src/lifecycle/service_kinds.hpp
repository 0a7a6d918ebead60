#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

/// The words of service management: where a unit is installed, which manager runs it, which
/// program it serves and the mechanism that drives it, and the choice of that mechanism.
namespace norvo_lifecycle::platform {

enum class CapabilityState : std::uint8_t { available, unavailable, unknown };
enum class ServiceScope : std::uint8_t { user, system };
enum class ServiceManagerKind : std::uint8_t { launchd, systemd, windows, unknown };
enum class ServiceBackend : std::uint8_t { launchd, systemd, windows_scm, windows_task };
enum class UnitComponent : std::uint8_t { daemon, gui };

/// The names messages print: "User", "Launchd", "WindowsScm", "Daemon", ...
std::string_view display_name(ServiceScope v);
std::string_view display_name(ServiceManagerKind v);
std::string_view display_name(ServiceBackend v);
std::string_view display_name(UnitComponent v);

/// The platform's backend for one unit.
struct BackendSelection {
    UnitComponent component = UnitComponent::daemon;
    ServiceScope scope = ServiceScope::user;
    ServiceBackend backend = ServiceBackend::systemd;

    bool operator==(BackendSelection const&) const = default;
};

/// Whether a platform whose own manager is `platform_manager` may run the unit with `manager`,
/// `scope` and `component`. Fails with "service backend is unknown", "service manager {} does
/// not match platform manager {}" or "GUI service requires user scope", checked in that order.
std::expected<BackendSelection, std::string> select_service_backend(
    ServiceManagerKind platform_manager, ServiceManagerKind manager, ServiceScope scope,
    UnitComponent component);

}  // namespace norvo_lifecycle::platform

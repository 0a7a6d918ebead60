/*
 * Gives the service enums their printed names and chooses the backend that drives a unit.
 * select_service_backend first refuses the combinations that cannot work, then maps the manager to
 * a backend, and uses display_name for its mismatch message. Nothing here asks the running system:
 * the platform's own manager is passed in.
 */
#include "lifecycle/service_kinds.hpp"

#include <fmt/format.h>

namespace norvo_lifecycle::platform {

std::string_view display_name(ServiceScope v) {
    return v == ServiceScope::user ? "User" : "System";
}

std::string_view display_name(ServiceManagerKind v) {
    switch (v) {
        case ServiceManagerKind::launchd:
            return "Launchd";
        case ServiceManagerKind::systemd:
            return "Systemd";
        case ServiceManagerKind::windows:
            return "Windows";
        case ServiceManagerKind::unknown:
            break;
    }
    return "Unknown";
}

std::string_view display_name(ServiceBackend v) {
    switch (v) {
        case ServiceBackend::launchd:
            return "Launchd";
        case ServiceBackend::systemd:
            return "Systemd";
        case ServiceBackend::windows_scm:
            return "WindowsScm";
        case ServiceBackend::windows_task:
            break;
    }
    return "WindowsTask";
}

std::string_view display_name(UnitComponent v) {
    return v == UnitComponent::daemon ? "Daemon" : "Gui";
}

std::expected<BackendSelection, std::string> select_service_backend(
    ServiceManagerKind platform_manager, ServiceManagerKind manager, ServiceScope scope,
    UnitComponent component) {
    // Tested before the comparison below, which would let the pair through if both the manager and
    // the platform's manager were unknown.
    if (manager == ServiceManagerKind::unknown) {
        return std::unexpected(std::string("service backend is unknown"));
    }
    if (manager != platform_manager) {
        return std::unexpected(fmt::format("service manager {} does not match platform manager {}",
                                           display_name(manager), display_name(platform_manager)));
    }
    if (scope == ServiceScope::system && component == UnitComponent::gui) {
        return std::unexpected(std::string("GUI service requires user scope"));
    }
    ServiceBackend backend = ServiceBackend::launchd;
    switch (manager) {
        case ServiceManagerKind::launchd:
            backend = ServiceBackend::launchd;
            break;
        case ServiceManagerKind::systemd:
            backend = ServiceBackend::systemd;
            break;
        case ServiceManagerKind::windows:
            // Windows is the one manager whose backend depends on the scope. A GUI unit with
            // system scope was refused above, so on Windows a GUI unit gets windows_task.
            backend = scope == ServiceScope::system ? ServiceBackend::windows_scm
                                                    : ServiceBackend::windows_task;
            break;
        // Already refused at the top; the case is listed so that the switch names every kind.
        case ServiceManagerKind::unknown:
            break;
    }
    return BackendSelection{.component = component, .scope = scope, .backend = backend};
}

}  // namespace norvo_lifecycle::platform

/*
 * Takes the per-component lock that the launchd and systemd reconcilers hold while they apply
 * changes.
 */
#include "machine/service_lifecycle/reconcile_owner.hpp"

#include <fmt/format.h>

#include "lifecycle/reconcile_lock.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::service_lifecycle {

std::expected<norvo_lifecycle::InstanceLock, std::string> take_reconcile_lock(
    norvo_platform::Facts const& facts, std::string_view component) {
    auto path = norvo_lifecycle::service_reconcile_lock_path(facts, component);
    if (!path) {
        return std::unexpected(std::move(path).error());
    }
    // The record names the reconciler, this process and its config folder as the holder.
    norvo_lifecycle::LockMetadata record{
        .component = fmt::format("service-reconciler:{}", component),
        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
        .config_dir = facts.dirs.config,
        .profile = "production"};
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(*path, record);
    if (!lock) {
        return std::unexpected(
            fmt::format("cannot acquire service reconciliation lock: {}", lock.error().message()));
    }
    // Ownership passes to the caller, which must keep the returned object alive until its last
    // change and check are done.
    return std::move(*lock);
}

}  // namespace norvo_machine::service_lifecycle

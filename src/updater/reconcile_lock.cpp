#include "updater/reconcile_lock.hpp"

#include <fmt/format.h>

#include "platform/sys.hpp"

namespace norvo_updater {

std::expected<norvo_lifecycle::InstanceLock, std::string> acquire_reconcile_lock(
    std::filesystem::path const& path, norvo_update::helper::HelperRequest const& request) {
    norvo_lifecycle::LockMetadata metadata{
        .component = fmt::format("update-helper:{}", request.component),
        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
        .profile = std::string("production"),
    };
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(path, metadata);
    if (!lock) {
        if (lock.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
            return std::unexpected(
                std::string("update/reconcile lock is already owned by another process"));
        }
        return std::unexpected(
            fmt::format("acquire update/reconcile lock: {}", lock.error().message()));
    }
    return std::move(*lock);
}

}  // namespace norvo_updater

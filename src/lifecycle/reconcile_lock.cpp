/*
 * Builds the path of a component's reconcile lock, such as "gui.reconcile.lock" for "gui"; it
 * neither creates nor takes the lock.
 */
#include "lifecycle/reconcile_lock.hpp"

#include <fmt/format.h>

namespace norvo_lifecycle {

std::expected<std::filesystem::path, std::string> service_reconcile_lock_path(
    norvo_platform::Facts const& facts, std::string_view component) {
    if (!facts.dirs.canonical) {
        return std::unexpected(std::string("no canonical config folder for service ownership"));
    }
    return *facts.dirs.canonical / fmt::format("{}.reconcile.lock", component);
}

}  // namespace norvo_lifecycle

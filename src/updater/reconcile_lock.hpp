#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lifecycle/instance_lock.hpp"
#include "update/helper_documents.hpp"

namespace norvo_updater {

/// Takes the machine-wide update/reconcile lock at `path` without waiting and writes the
/// holder's record ("update-helper:{component}", this pid, "production") into it. Held by
/// another process: "update/reconcile lock is already owned by another process"; any other
/// failure: "acquire update/reconcile lock: {}".
std::expected<norvo_lifecycle::InstanceLock, std::string> acquire_reconcile_lock(
    std::filesystem::path const& path, norvo_update::helper::HelperRequest const& request);

}  // namespace norvo_updater

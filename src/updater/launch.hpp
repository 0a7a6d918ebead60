#pragma once

#include <filesystem>
#include <string>

#include "update/helper_documents.hpp"
#include "update/helper_request_store.hpp"
#include "updater/context.hpp"
#include "updater/files.hpp"
#include "updater/updater_launch.hpp"

namespace norvo_updater {

/// The job's names in the request folder, from the transaction id.
std::string launchd_label_for(std::string_view transaction_id);
std::filesystem::path declaration_path_for(std::filesystem::path const& folder,
                                           std::string_view transaction_id);

/// Installs and bootstraps the one-shot launchd job (target platform "macos").
Outcome launch_macos(Context& context, std::string const& target_platform,
                     norvo_update::InstallationScope scope, norvo_update::OwnerKind kind,
                     norvo_update::helper::HelperRequest const& request,
                     updater_launch::HelperLaunchSpec const& spec,
                     std::filesystem::path const& folder,
                     norvo_update::helper::HelperRequestStore const& store);

/// Starts the helper as a transient systemd service (target platform "linux").
Outcome launch_systemd(Context& context, norvo_update::InstallationScope scope,
                       norvo_update::OwnerKind kind,
                       norvo_update::helper::HelperRequest const& request,
                       updater_launch::HelperLaunchSpec const& spec,
                       norvo_update::helper::HelperRequestStore const& store);

}  // namespace norvo_updater

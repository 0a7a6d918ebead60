#pragma once

#include <filesystem>

#include "update/helper_documents.hpp"
#include "updater/context.hpp"
#include "updater/files.hpp"

namespace norvo_updater {

/// Removes the one-shot launchd job of a request: with `stale_cleanup` the job must have no
/// live process; without, its live process (this helper) must run the program launchd lists.
/// Boots it out when loaded, deletes its declaration and prints one line.
Outcome cleanup_macos_launch(Context& context, norvo_update::helper::HelperRequest const& request,
                             std::filesystem::path const& request_file,
                             norvo_update::helper::HelperLaunchRecord const& record,
                             bool stale_cleanup);

/// Removes the transient systemd service of a request: with `stale_cleanup` a loaded unit must
/// have no live main process and is stopped and reset; without, its main process must be this
/// helper, and nothing is stopped (systemd forgets the unit once the helper has ended).
Outcome cleanup_systemd_launch(Context& context, norvo_update::helper::HelperRequest const& request,
                               norvo_update::helper::HelperLaunchRecord const& record,
                               bool stale_cleanup);

/// The one of the two that the record's owner kind names.
Outcome cleanup_launch(Context& context, norvo_update::helper::HelperRequest const& request,
                       std::filesystem::path const& request_file,
                       norvo_update::helper::HelperLaunchRecord const& record, bool stale_cleanup);

}  // namespace norvo_updater

#pragma once

#include <filesystem>
#include <string>

#include "local-api/answer/update.hpp"

/// The app's answer about its own updates, from the update journal in the config folder.
namespace norvo_app_host::update_status {

/// The record before the journal is read.
norvo_local_api::answer::update::UpdateStatus base(bool signed_, std::string artifact,
                                                   std::string version);

/// The full answer; never fails. `artifact` is "macos_bundle" or "development_executable".
norvo_local_api::answer::update::UpdateStatus read(std::filesystem::path const& config_dir,
                                                   bool signed_, std::string artifact,
                                                   std::string version);

}  // namespace norvo_app_host::update_status

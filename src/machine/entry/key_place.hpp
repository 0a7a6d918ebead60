#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/os.hpp"

namespace norvo_machine::entry {

/// Where the identity keys live.
enum class KeyPlace {
    files,                // the key files of the config folder
    keychain,             // the keychain; key files that are found move into it
    keychain_keep_files,  // the keychain, while a new program is on trial: files stay in place
};

/// The marker that keeps the keys in files for good, written by `key export`.
inline constexpr std::string_view keys_in_files_marker = "keys-in-files";

/// Whether a newly installed program is on trial in a config folder.
using OnTrial = std::function<bool(std::filesystem::path const& config)>;

/// Files for a separate folder, when `keys-in-files` exists in `config`, and on Linux (which
/// has no keychain). Otherwise the keychain, keeping the key files while `on_trial` says a new
/// program is on trial.
KeyPlace key_place(std::filesystem::path const& config, bool separate, norvo_platform::Os os,
                   OnTrial const& on_trial);

}  // namespace norvo_machine::entry

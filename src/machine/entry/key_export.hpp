#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "keystore/file_store.hpp"
#include "keystore/key_store.hpp"
#include "machine/entry/console.hpp"
#include "machine/entry/failure.hpp"

namespace norvo_machine::entry {

/// Writes the `keys-in-files` marker at `path`: created or truncated, mode 0600, "files\n",
/// flushed to the disk. Never follows a symbolic link at `path`. An open failure carries the
/// path as its message and the system error as its cause.
std::expected<void, Failure> write_keys_in_files_marker(std::filesystem::path const& path);

struct KeyExportPlaces {
    norvo_keystore::KeyStore const& keychain;      // behind its time bound
    norvo_keystore::file::FileStore const& files;  // on the config folder
    std::function<std::expected<void, Failure>(std::filesystem::path const&)> write_marker =
        write_keys_in_files_marker;
};

/// `norvo key export`: moves every key the keychain holds into its 0600 key file, verified by
/// reading it back, writes the `keys-in-files` marker and only then deletes the keychain
/// items. Asks first unless `yes`. Before anything is written, a key file that already holds a
/// different key refuses the export (the "differs between" text) and any other failure to read
/// a key file is returned; a missing file, a retired one or the same key goes ahead. A failure
/// at any step leaves every keychain item in place. Status 0, or 1 when the person declines.
Status key_export(std::filesystem::path const& config, bool yes, KeyExportPlaces const& places,
                  Console& console);

}  // namespace norvo_machine::entry

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/file_system.hpp"

/// The file steps of the self-update, through the update library's file-system seam so that
/// tests can fail any one of them.
namespace norvo_machine::selfupdate::files {

norvo_update::FileSystem const& real();

/// The folder and its missing parents, 0700; "create {}" on failure.
std::expected<void, std::string> make_folder(std::filesystem::path const& folder,
                                             norvo_update::FileSystem const& fs);

/// Writes `bytes` to a new 0600 temporary file of a random name beside `path` and renames it
/// over `path`. With `durable` the file is flushed before the rename and the folder after it.
/// A failure leaves no temporary file; those a killed writer left go first.
std::expected<void, std::string> replace(std::filesystem::path const& path, std::string_view bytes,
                                         bool durable, norvo_update::FileSystem const& fs);

/// Copies `from` to `to` through a temporary file of a random name beside it, flushed and
/// renamed: a failed copy keeps what was at `to`.
std::expected<void, std::string> copy_durably(std::filesystem::path const& from,
                                              std::filesystem::path const& to,
                                              norvo_update::FileSystem const& fs);

/// Flushes the folder that holds `path`.
std::expected<void, std::string> sync_folder_of(std::filesystem::path const& path,
                                                norvo_update::FileSystem const& fs);

}  // namespace norvo_machine::selfupdate::files

#pragma once

#include <filesystem>
#include <string_view>

#include "update/file_system.hpp"
#include "update/journal.hpp"

namespace norvo_update::helper {

/// One safe file-name segment; else `Helper` "{name} contains an unsafe segment".
UpdateResult<void> validate_segment(std::string_view name, std::string_view value);
/// Absolute and without ".." components.
UpdateResult<void> validate_store_path(std::filesystem::path const& path);
UpdateResult<void> reject_parent_components(std::string_view name,
                                            std::filesystem::path const& path);
/// Fails when group or others may write the file or folder (links followed); `Io` when it
/// cannot be examined.
UpdateResult<void> reject_group_or_other_writable(std::string_view name,
                                                  std::filesystem::path const& path,
                                                  FileSystem const& fs = real_file_system());

/// The checked updater executable the machine program runs.
class HelperLocator {
public:
    static UpdateResult<HelperLocator> resolve(InstallationIdentity const& identity,
                                               std::filesystem::path const& live_target,
                                               std::filesystem::path updater_path);
    static UpdateResult<void> validate_path(std::filesystem::path const& updater_path,
                                            std::filesystem::path const& live_target);
    /// The path rules, then the file itself, opened without following a link: a regular,
    /// executable file owned by us or root that no one else may change (as root, in folders
    /// that are root's).
    static UpdateResult<void> validate(std::filesystem::path const& updater_path,
                                       std::filesystem::path const& live_target,
                                       FileSystem const& fs = real_file_system());

    std::filesystem::path const& path() const { return path_; }

private:
    explicit HelperLocator(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

}  // namespace norvo_update::helper

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "update/file_system.hpp"
#include "update/root_walk.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// The mode rule a trusted file must meet besides its owner.
enum class TrustedMode { not_writable_by_others };

/// Opens `path` without following a link at its end and without waiting, and proves through
/// that descriptor that it is a regular file that the mode rule admits, owned by the effective
/// user or root; when we run as root, the path as named must walk from `/` to that same file
/// (see walk_from_root: every folder on the way root's and writable by group or others only
/// when sticky, every link on the way root's). Fails with `Helper`
/// "{name} is writable by group or others", "{name} can be changed by another user: {file or
/// folder}", or `Io`.
UpdateResult<FileSystem::Fd> open_trusted_file(std::string_view name,
                                               std::filesystem::path const& path, TrustedMode mode,
                                               FileSystem const& fs = real_file_system());

/// As root, `folder` (walked from `/`, see walk_from_root, no link at its end), and everything
/// inside it, walked through descriptors without following links, must meet the owner rule
/// (sticky excuses nothing inside), and every symbolic link inside must lead to a place inside
/// the folder (see walk_beneath): "{name} can be changed by another user: {entry}", "{name}
/// holds a link that leads out of it: {entry}" or "... leads nowhere: {entry}". Without root
/// only the walk to the folder runs. The folder's descriptor, for running what was proven.
UpdateResult<Walked> open_trusted_tree(std::string_view name, std::filesystem::path const& folder);

/// The same, for its verdict only.
UpdateResult<void> check_trusted_tree(std::string_view name, std::filesystem::path const& folder,
                                      FileSystem const& fs = real_file_system());

/// The same, then the whole file.
UpdateResult<std::string> read_trusted_file(std::string_view name,
                                            std::filesystem::path const& path, TrustedMode mode,
                                            FileSystem const& fs = real_file_system());

/// Reads the rest of an open file; failures name `path`.
UpdateResult<std::string> read_descriptor(int fd, std::filesystem::path const& path,
                                          FileSystem const& fs = real_file_system());

}  // namespace norvo_update

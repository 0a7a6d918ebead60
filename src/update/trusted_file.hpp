#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "update/file_system.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// The mode rule a trusted file must meet besides its owner.
enum class TrustedMode { not_writable_by_others };

/// Opens `path` without following a link at its end and without waiting, and proves through
/// that descriptor that it is a regular file that the mode rule admits, owned by the effective
/// user or root; when we run as root, every folder of its real path must be root's and
/// writable by group or others only when sticky. Fails with `Helper`
/// "{name} is writable by group or others", "{name} can be changed by another user: {file or
/// folder}", or `Io`.
UpdateResult<FileSystem::Fd> open_trusted_file(std::string_view name,
                                               std::filesystem::path const& path, TrustedMode mode,
                                               FileSystem const& fs = real_file_system());

/// The owner rule for root: `st` is root's and not writable by group or others; a folder that
/// only others may add names to is excused when sticky and `sticky_excuses`.
bool changeable_by_others(struct stat const& st, bool sticky_excuses);

/// As root, every folder from `folder` up to `/` (as given, links in it followed) must meet
/// the owner rule, sticky excused: "{name} can be changed by another user: {folder}". Without
/// root it passes.
UpdateResult<void> check_folders_above(std::string_view name, std::filesystem::path const& folder,
                                       FileSystem const& fs = real_file_system());

/// As root, `folder` itself (no link), the folders above it, and everything inside it, walked
/// through descriptors without following links, must meet the owner rule (sticky excuses
/// nothing inside), and every symbolic link inside must lead to a place inside the folder:
/// "{name} can be changed by another user: {entry}" or "{name} holds a link that leads out
/// of it: {entry}". Without root it passes.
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

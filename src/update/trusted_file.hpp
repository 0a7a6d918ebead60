#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

/// The same, then the whole file.
UpdateResult<std::string> read_trusted_file(std::string_view name,
                                            std::filesystem::path const& path, TrustedMode mode,
                                            FileSystem const& fs = real_file_system());

/// Reads the rest of an open file; failures name `path`.
UpdateResult<std::string> read_descriptor(int fd, std::filesystem::path const& path,
                                          FileSystem const& fs = real_file_system());

}  // namespace norvo_update

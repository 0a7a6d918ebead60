#pragma once

#include <cstdint>
#include <filesystem>

#include "store/connection.hpp"
#include "store/store_error.hpp"

namespace norvo_store {

/// The backup file of the database at `path` taken at schema `version`: "{name}.{version}.bak"
/// in the same folder.
std::filesystem::path backup_path(std::filesystem::path const& path, std::uint32_t version);

/// Copies the database open on `conn` (whose file is `path`, found at schema `version`) to its
/// backup file with VACUUM INTO, private from its creation, then removes this database's older
/// backups ("{name}.*.bak", any letter case) from the folder. Fails with sqlite when the copy
/// fails and file when the backup file cannot be created or made private; failures to clean up
/// are ignored.
Result<void> backup_before_migration(Connection& conn, std::filesystem::path const& path,
                                     std::uint32_t version);

}  // namespace norvo_store

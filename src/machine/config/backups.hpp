#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "machine/config/faults.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/transaction.hpp"

/// machine.json's history: backups beside it, migration of a legacy file, and rollback to a
/// backup. Ordinary saves make no backup.
namespace norvo_machine::config {

inline constexpr std::size_t backup_retention = 10;

/// "machine.json.bak."
std::string backup_prefix();

/// "machine.json.bak.<unix-nanoseconds>.{pid}", as shown to people.
std::string backup_path_pattern();

struct MigrationPreview {
    std::filesystem::path path;
    MachineConfig canonical;
    std::optional<std::string> backup_path_pattern;
    std::size_t backup_retention = config::backup_retention;
    bool changed = false;
    ConfigOrigin origin = ConfigOrigin::default_;
};

struct MigrationOutcome {
    std::optional<std::filesystem::path> backup;
    std::optional<std::string> warning;
    std::size_t pruned = 0;
    bool changed = false;
    ConfigOrigin origin = ConfigOrigin::default_;
};

struct RollbackOutcome {
    std::filesystem::path source;
    std::filesystem::path target;
    std::optional<std::filesystem::path> safety_backup;
    std::optional<std::string> warning;
    std::size_t pruned = 0;
    bool changed = false;
};

/// Copies machine.json's exact bytes to "machine.json.bak.{nanoseconds}.{pid}" (0600, flushed,
/// then the folder flushed). A failure before the folder flush leaves no partial backup.
IoResult<std::filesystem::path> create_backup(std::filesystem::path const& folder,
                                              Faults& faults = no_faults());

/// Keeps the newest 10 backups besides those named in `spare` and removes the rest; the count
/// removed. The first failure stops the prune; earlier removals stand.
IoResult<std::size_t> prune_backups(std::filesystem::path const& folder,
                                    std::span<std::filesystem::path const> spare,
                                    Faults& faults = no_faults());

/// Rewrites a legacy machine.json in the current form, under the lock, after backing it up.
std::expected<MigrationOutcome, std::string> migrate(std::filesystem::path const& folder,
                                                     Faults& faults = no_faults());

/// What migrate would do; takes no lock and writes nothing.
std::expected<MigrationPreview, std::string> preview_migration(std::filesystem::path const& folder);

/// Puts the backup `source` (absolute, or relative to the folder) back as machine.json, with
/// its exact bytes, after a safety backup of the file it replaces.
std::expected<RollbackOutcome, std::string> rollback(std::filesystem::path const& folder,
                                                     std::filesystem::path const& source,
                                                     Faults& faults = no_faults());

}  // namespace norvo_machine::config

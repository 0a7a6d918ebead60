#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/facts.hpp"
#include "update/journal.hpp"

/// The start of `norvo run` looks once at an update journal left behind and rolls back an
/// update that was cut off before any program file was replaced.
namespace norvo_machine::service_lifecycle {

/// Where the recovery's events go; the service logs them, tests keep them.
class RecoveryLog {
public:
    virtual ~RecoveryLog() = default;
    virtual void warn(std::string_view message, std::filesystem::path const& journal) = 0;
    virtual void error(std::string_view message, std::filesystem::path const& journal) = 0;
};

/// The process's logger: warning and error events with the field `journal`.
RecoveryLog& service_recovery_log();

/// Whether a regular file is at `path` (not following a final link): "inspect startup update
/// journal: {}" or "startup update journal is not a regular file".
std::expected<bool, std::string> startup_journal_present(std::filesystem::path const& path);

/// Whether the journal stopped before the activation boundary. A `failed` journal logs its
/// error event and needs nothing; past the boundary is an error.
std::expected<bool, std::string> startup_rollback_needed(norvo_update::UpdateJournal const& journal,
                                                         std::filesystem::path const& path,
                                                         RecoveryLog& log);

/// Under the held lock: the checks again, then the journal saved as `rolled_back`.
std::expected<void, std::string> rollback_startup_update_locked(
    std::filesystem::path const& journal_path, std::filesystem::path const& lock_path,
    RecoveryLog& log);

/// The whole start-up recovery; the service logs an error as "startup update recovery did not
/// complete" and starts anyway. A journal that ended (committed or rolled back) ends it at
/// once; otherwise the daemon's reconcile lock is tried first, so that a journal an update in
/// progress is writing is judged only by its holder (busy: a deferral warning).
std::expected<void, std::string> recover_startup_update(norvo_platform::Facts const& facts,
                                                        RecoveryLog& log);

}  // namespace norvo_machine::service_lifecycle

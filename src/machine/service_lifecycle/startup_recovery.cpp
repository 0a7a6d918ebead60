/*
 * Settles an interrupted update by changing only the state in its journal; program files and
 * staged files are not touched. recover_startup_update first reads the journal without a lock,
 * just to leave early when there is nothing to do. Otherwise it takes the reconcile lock and calls
 * rollback_startup_update_locked, which reads the journal afresh because the first reading may be
 * out of date. startup_rollback_needed then divides the states into those that can be rolled back,
 * those that need outside help and those that need nothing.
 */
#include "machine/service_lifecycle/startup_recovery.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

#include "lifecycle/instance_lock.hpp"
#include "lifecycle/reconcile.hpp"
#include "lifecycle/reconcile_lock.hpp"
#include "observe/log.hpp"
#include "platform/os_error.hpp"
#include "platform/sys.hpp"
#include "update/journal_store.hpp"

namespace norvo_machine::service_lifecycle {

namespace {

using norvo_update::TransactionState;
using S = TransactionState;

constexpr std::string_view log_target = "norvo::update::recovery";

class ObserveRecoveryLog final : public RecoveryLog {
public:
    void warn(std::string_view message, std::filesystem::path const& journal) override {
        NORVO_WARN(log_target, message, {"journal", journal.string()});
    }

    void error(std::string_view message, std::filesystem::path const& journal) override {
        NORVO_ERROR(log_target, message, {"journal", journal.string()});
    }
};

// A failed journal does not count as ended: it goes on to the lock, where it is logged as an error
// and left as it is.
bool ended(S state) { return state == S::committed || state == S::rolled_back; }

// Takes the lock file that an update takes. Only the component text differs, so the metadata tells
// which of the two is the holder.
std::expected<norvo_lifecycle::InstanceLock, norvo_lifecycle::AcquireError> try_lock(
    norvo_platform::Facts const& facts, std::filesystem::path const& lock_path) {
    return norvo_lifecycle::InstanceLock::try_acquire(
        lock_path, norvo_lifecycle::LockMetadata{
                       .component = "update-recovery:daemon",
                       .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
                       .config_dir = facts.dirs.config,
                       .profile = "production"});
}

}  // namespace

RecoveryLog& service_recovery_log() {
    // Built at the first call and kept until the process ends, so the returned reference stays
    // valid for every caller.
    static ObserveRecoveryLog log;
    return log;
}

std::expected<bool, std::string> startup_journal_present(std::filesystem::path const& path) {
    auto st = norvo_platform::sys::lstat(path);
    if (!st) {
        // Only ENOENT means that no journal exists. Another error, such as EACCES, is reported, so
        // that a journal that cannot be inspected does not pass for an absent one.
        if (st.error().code == ENOENT) {
            return false;
        }
        return std::unexpected(fmt::format("inspect startup update journal: {}",
                                           norvo_platform::os_error_text(st.error().code)));
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(std::string("startup update journal is not a regular file"));
    }
    return true;
}

std::expected<bool, std::string> startup_rollback_needed(norvo_update::UpdateJournal const& journal,
                                                         std::filesystem::path const& path,
                                                         RecoveryLog& log) {
    // The update is asked for as `daemon` but writes `machine` into its journal, and that is the
    // name to compare with.
    if (journal.component != "machine") {
        return std::unexpected(
            fmt::format("startup update journal component `{}` is not owned by the machine daemon",
                        journal.component));
    }
    switch (journal.state) {
        // In these states the live program has not been replaced; at most a staged file exists.
        // Changing the journal's state is therefore enough.
        case S::discovered:
        case S::metadata_verified:
        case S::downloading:
        case S::artifact_verified:
        case S::staged:
        case S::staged_health_checked:
        case S::quiesce_requested:
            return true;
        // The live program may already be the new one, so writing rolled_back here would be
        // untrue. An update refuses to replace a journal in these same four states.
        case S::activation_started:
        case S::activation_complete:
        case S::owner_restart_requested:
        case S::post_restart_health_checked:
            return std::unexpected(std::string(
                "startup update journal crossed the activation boundary; external updater helper "
                "or manual recovery is required"));
        case S::failed:
            log.error(
                "startup update journal is failed; external recovery or operator action is "
                "required",
                path);
            return false;
        // Reached when the update ended between the unlocked reading and the taking of the lock.
        case S::committed:
        case S::rolled_back:
            break;
    }
    return false;
}

// The caller has to hold the lock at lock_path for the whole call; this is not checked here.
std::expected<void, std::string> rollback_startup_update_locked(
    std::filesystem::path const& journal_path, std::filesystem::path const& lock_path,
    RecoveryLog& log) {
    auto present = startup_journal_present(journal_path);
    if (!present) {
        return std::unexpected(std::move(present).error());
    }
    if (!*present) {
        return {};
    }
    norvo_update::JournalStore store(journal_path);
    auto journal = store.load();
    if (!journal) {
        return std::unexpected(
            fmt::format("resume startup update under lock: {}", journal.error().message()));
    }
    auto needed = startup_rollback_needed(*journal, journal_path, log);
    if (!needed) {
        return std::unexpected(std::move(needed).error());
    }
    if (!*needed) {
        return {};
    }
    // If the journal names another lock, the one held here does not keep that update out, and it
    // could still be writing. A journal without a recorded lock path is accepted.
    if (journal->context && journal->context->reconcile_lock_path &&
        !norvo_lifecycle::reconcile::same_path(journal->context->reconcile_lock_path->native(),
                                               lock_path.native())) {
        return std::unexpected(
            std::string("startup update journal names a different reconciliation lock"));
    }
    // A copy with one field changed, so versions and recorded paths survive in the saved journal.
    auto next = *journal;
    next.state = S::rolled_back;
    // The warning comes only after a successful save, so the log does not announce a rollback that
    // was not stored.
    if (auto saved = store.save(next); !saved) {
        return std::unexpected(
            fmt::format("mark safe startup update rollback: {}", saved.error().message()));
    }
    log.warn("startup update journal rolled back before activation", journal_path);
    return {};
}

std::expected<void, std::string> recover_startup_update(norvo_platform::Facts const& facts,
                                                        RecoveryLog& log) {
    auto const journal_path = facts.dirs.config / "update-journal.json";
    auto present = startup_journal_present(journal_path);
    if (!present) {
        return std::unexpected(std::move(present).error());
    }
    if (!*present) {
        return {};
    }
    auto journal = norvo_update::JournalStore(journal_path).load();
    if (!journal) {
        return std::unexpected(
            fmt::format("load startup update journal: {}", journal.error().message()));
    }
    // An ended journal needs nothing and no lock.
    if (ended(journal->state)) {
        return {};
    }
    auto lock_path = norvo_lifecycle::service_reconcile_lock_path(facts, "daemon");
    if (!lock_path) {
        return std::unexpected(std::move(lock_path).error());
    }
    // The update that holds the lock across its restart may be writing the journal now; it is
    // judged only under the lock, so a live update is never reported as broken.
    auto lock = try_lock(facts, *lock_path);
    if (!lock) {
        // Reported as success, since the holder is responsible for the journal. No second try is
        // made here.
        if (lock.error().kind == norvo_lifecycle::AcquireErrorKind::busy) {
            log.warn("startup update recovery deferred because the update lock is busy",
                     journal_path);
            return {};
        }
        return std::unexpected(
            fmt::format("acquire startup update lock: {}", lock.error().message()));
    }
    // The lock is a local of this function, so it is released only after the save has finished.
    return rollback_startup_update_locked(journal_path, *lock_path, log);
}

}  // namespace norvo_machine::service_lifecycle

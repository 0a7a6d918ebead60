#pragma once

#include <filesystem>
#include <string>

#include "update/activation.hpp"
#include "update/generation_activation.hpp"
#include "update/journal_store.hpp"
#include "update/staging.hpp"
#include "update/update_owner.hpp"

namespace norvo_update {

namespace helper {
class HelperRequestStore;
struct HelperRequest;
}  // namespace helper

/// One update of one installed component, bound to its journal. The journal in memory always
/// equals the last one saved: every change is made on a copy, saved, and only then kept.
class UpdateTransaction {
public:
    /// Validates and saves the journal. An existing journal that cannot be loaded, or that
    /// records an update between activation and its post-restart check, is kept and refused
    /// with `Journal` "{path} may record an unfinished update, so it is not replaced: {why}".
    static UpdateResult<UpdateTransaction> begin(JournalStore store, UpdateJournal journal);

    UpdateJournal const& journal() const { return journal_; }

    JournalStore const& store() const { return store_; }

    UpdateResult<void> advance(TransactionState target);
    UpdateResult<void> record_staged_artifact(StagedArtifact const& staged);
    UpdateResult<void> record_activation_plan(SingleFileActivation const& activation);
    UpdateResult<void> record_activation_intent(SingleFileActivation const& activation,
                                                StagedArtifact const& staged);
    UpdateResult<void> record_activation_result(ActivationResult const& result);
    UpdateResult<ActivationResult> activate_single_file_boundary(
        SingleFileActivation const& activation, InstallationIdentity const& identity,
        StagedArtifact const& staged);
    UpdateResult<void> fail(std::string failure);
    /// Quiesce, replace, restart, wait for readiness and commit, recovering after a failure.
    UpdateResult<ActivationResult> apply_single_file_with_owner(
        SingleFileActivation const& activation, InstallationIdentity const& identity,
        StagedArtifact const& staged, UpdateOwner& owner);
    UpdateError rollback_after_owner_failure(SingleFileActivation const& activation,
                                             InstallationIdentity const& identity,
                                             ActivationResult const& result, UpdateOwner& owner,
                                             UpdateError error);
    /// Records where a generation activation will move things (staged, generation and pointer
    /// paths, the pointer now published, the health check) while the update is staged; the
    /// state does not change. Refused when the activation's checks fail.
    UpdateResult<void> record_generation_activation_plan_with_health_check(
        GenerationActivation const& activation,
        std::optional<GenerationHealthCheck> const& health_check);
    /// From `quiesce_requested`: saves `activation_started`, proves the published pointer is
    /// still the one the plan recorded, records the intent, activates and saves the result and
    /// `activation_complete`. A failed activation is recorded with `fail` and returned.
    UpdateResult<GenerationActivationResult> activate_generation_boundary(
        GenerationActivation const& activation, InstallationIdentity const& identity);
    /// Publishes a helper request for this transaction; the journal is not changed.
    UpdateResult<helper::HelperRequest> publish_helper_request(
        helper::HelperRequestStore const& store, std::string request_id,
        SingleFileActivation const& activation, std::filesystem::path reconcile_lock_path) const;

    /// The transaction over the journal the store holds, as it is: loaded, never saved.
    static UpdateResult<UpdateTransaction> resume(JournalStore store);
    /// Sets the state without the transition rule and saves; recovery settles a journal so.
    UpdateResult<void> set_state(TransactionState state);

private:
    UpdateTransaction(JournalStore store, UpdateJournal journal)
        : store_(std::move(store)), journal_(std::move(journal)) {}

    UpdateResult<void> commit(UpdateJournal next);
    UpdateResult<void> plan_fields(UpdateJournal& next,
                                   SingleFileActivation const& activation) const;
    bool backup_exists(SingleFileActivation const& activation) const;

    JournalStore store_;
    UpdateJournal journal_;
};

}  // namespace norvo_update

#pragma once

#include <expected>
#include <string>

#include "lifecycle/instance_lock.hpp"
#include "update/activation.hpp"
#include "update/helper_documents.hpp"
#include "update/staging.hpp"
#include "update/transaction.hpp"
#include "updater/context.hpp"

namespace norvo_updater {

/// How an interrupted transaction was settled.
enum class RecoveryOutcome { AlreadyTerminal, RolledBack, RequiresManualIntervention };

std::string_view outcome_name(RecoveryOutcome outcome);

using RunOutcome = std::expected<norvo_update::helper::HelperOutcome, std::string>;

/// Tells what the recovery of `request`'s transaction (of a generation, or of a single file)
/// settled, or why it could not, and gives the helper's outcome for it.
RunOutcome recovered(Context& context, norvo_update::helper::HelperRequest const& request,
                     bool generation, norvo_update::UpdateResult<RecoveryOutcome> const& outcome);

/// The single-file action: builds the owner of the journal's target platform (launchd for
/// "macos", systemd for "linux") and applies or recovers.
RunOutcome run_single_file(Context& context, norvo_update::UpdateTransaction& transaction,
                           norvo_update::InstallationIdentity const& identity,
                           norvo_update::UpdateJournalContext const& journal_context,
                           norvo_update::SingleFileActivation const& activation,
                           norvo_update::helper::HelperRequest const& request,
                           norvo_lifecycle::InstanceLock const& lock);

/// The action itself, with the owner given.
RunOutcome run_with_owner(Context& context, norvo_update::UpdateTransaction& transaction,
                          norvo_update::InstallationIdentity const& identity,
                          norvo_update::SingleFileActivation const& activation,
                          norvo_update::helper::HelperRequest const& request,
                          norvo_update::UpdateOwner& owner);

/// The staged file the journal records, proven by its digest.
norvo_update::UpdateResult<norvo_update::StagedArtifact> staged_artifact(
    norvo_update::UpdateTransaction const& transaction);

/// Whether the live file is the one the journal recorded before activation.
norvo_update::UpdateResult<bool> live_matches_old_digest(
    norvo_update::UpdateTransaction const& transaction,
    norvo_update::SingleFileActivation const& activation);

}  // namespace norvo_updater

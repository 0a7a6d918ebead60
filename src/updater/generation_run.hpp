#pragma once

#include "lifecycle/instance_lock.hpp"
#include "update/generation_activation.hpp"
#include "update/helper_documents.hpp"
#include "update/transaction.hpp"
#include "updater/context.hpp"
#include "updater/single_file_run.hpp"

namespace norvo_updater {

/// A request with a generation part: the activation built from the installation's layout and
/// checked against the request's paths, then `run_macos_generation`.
RunOutcome run_generation_request(Context& context, norvo_update::UpdateTransaction& transaction,
                                  norvo_update::InstallationIdentity const& identity,
                                  norvo_update::UpdateJournalContext const& journal_context,
                                  norvo_update::helper::HelperRequest const& request,
                                  norvo_lifecycle::InstanceLock const& lock);

/// Builds the owner of the journal's target platform (its version check off: the generation's
/// own health check proves the new program) and applies or recovers the generation.
RunOutcome run_macos_generation(Context& context, norvo_update::UpdateTransaction& transaction,
                                norvo_update::InstallationIdentity const& identity,
                                norvo_update::UpdateJournalContext const& journal_context,
                                norvo_update::GenerationActivation const& activation,
                                norvo_update::GenerationHealthCheck const& health_check,
                                norvo_update::helper::HelperRequest const& request,
                                norvo_lifecycle::InstanceLock const& lock);

/// The action with the owner given.
RunOutcome run_with_generation_owner(Context& context, norvo_update::UpdateTransaction& transaction,
                                     norvo_update::InstallationIdentity const& identity,
                                     norvo_update::GenerationActivation const& activation,
                                     norvo_update::GenerationHealthCheck const& health_check,
                                     norvo_update::helper::HelperRequest const& request,
                                     norvo_update::UpdateOwner& owner);

/// After an owner failure E past the activation: puts the previous pointer back, starts the
/// old program and settles the journal `rolled_back`; returns E, or the failure that stopped
/// the rollback (recorded with `fail`).
norvo_update::UpdateError rollback_after_generation_owner_failure(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::GenerationActivation const& activation,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::GenerationActivationResult const& result, norvo_update::UpdateOwner& owner,
    norvo_update::UpdateError error);

}  // namespace norvo_updater

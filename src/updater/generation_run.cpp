/*
 * Carries out a helper request on a whole generation: it applies a staged one or settles an update
 * that was interrupted. run_generation_request compares the request with the installation layout,
 * run_macos_generation builds the service owner, and run_with_generation_owner chooses between
 * apply and recover. The transaction's journal is the state they share: stopping and restarting
 * the service are recorded before they are done, so a later recover can tell how far the work
 * came. When the owner or the health check fails after activation, the previous pointer and
 * service are put back before the error is returned.
 */
#include "updater/generation_run.hpp"

#include <fmt/format.h>

#include "lifecycle/launchd_job.hpp"
#include "update-macos/launchd_update_owner.hpp"
#include "update/generation.hpp"
#include "updater/files.hpp"
#include "updater/run_errors.hpp"
#include "updater/systemd_update_owner.hpp"

namespace norvo_updater {

using norvo_update::InstallationScope;
using norvo_update::OwnerKind;
using norvo_update::UpdateError;
using norvo_update::helper::HelperAction;
using norvo_update::helper::HelperOutcome;
using S = norvo_update::TransactionState;

namespace {

using namespace run_errors;

// Stops the service, switches the active pointer, restarts the service, checks it and commits. The
// caller must have found the journal in staged_health_checked and have run the health check on the
// staged folder. What an error has to undo depends on the step: nothing before the quiesce, the
// service alone if activation fails, pointer and service after that.
norvo_update::UpdateResult<norvo_update::GenerationActivationResult> apply(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::GenerationActivation const& activation,
    norvo_update::GenerationHealthCheck const& health_check, norvo_update::UpdateOwner& owner) {
    // An error from this step or the next returns before the owner has been called, so the running
    // service needs no repair.
    NORVO_TRY(
        transaction.record_generation_activation_plan_with_health_check(activation, health_check));
    NORVO_TRY(transaction.advance(S::quiesce_requested));
    // The journal already says quiesce_requested. A helper that dies while the service is stopping
    // is therefore picked up by recover, which has the owner bring the old version back.
    if (auto q = owner.quiesce(identity); !q) {
        return std::unexpected(
            recorded(transaction, owner_error(fmt::format("quiesce failed: {}", q.error()))));
    }
    auto result = transaction.activate_generation_boundary(activation, identity);
    if (!result) {
        auto e = std::move(result).error();
        // The service was stopped above, so a failed activation has to bring the old version back
        // before returning. If that fails too, the message holds both errors, the activation's
        // first.
        if (auto r = owner.recover(identity, transaction.journal().old_version); !r) {
            return std::unexpected(UpdateError::activation(fmt::format(
                "{}; restarting the old version also failed ({})", e.message(), r.error())));
        }
        return std::unexpected(std::move(e));
    }
    // These three steps share one undo: whichever fails first supplies the error for the single
    // rollback below. The restart is journalled before it is made, and readiness is awaited for
    // the new version by name.
    auto after = [&]() -> norvo_update::UpdateResult<void> {
        if (auto x = transaction.advance(S::owner_restart_requested); !x) {
            return std::unexpected(UpdateError::journal(fmt::format(
                "owner restart request could not be persisted: {}", x.error().message())));
        }
        if (auto s = owner.restart(identity); !s) {
            return std::unexpected(owner_error(fmt::format("restart failed: {}", s.error())));
        }
        if (auto s = owner.wait_ready(identity, transaction.journal().new_version); !s) {
            return std::unexpected(
                owner_error(fmt::format("post-restart readiness failed: {}", s.error())));
        }
        return {};
    };
    if (auto r = after(); !r) {
        return std::unexpected(rollback_after_generation_owner_failure(
            transaction, activation, identity, *result, owner, std::move(r).error()));
    }
    // The pointer was proven when the plan was recorded; a failure here needs no rollback.
    auto folder = NORVO_TRY(activation.layout().resolve_pointer(activation.pointer()));
    // The same check as before activation, now on the folder the new pointer resolves to instead
    // of the staging folder.
    if (auto checked = health_check.run(folder); !checked) {
        return std::unexpected(rollback_after_generation_owner_failure(
            transaction, activation, identity, *result, owner, std::move(checked).error()));
    }
    // Without this record the journal would still say owner_restart_requested, which recover
    // treats as an interrupted update. The new generation is therefore given up, although it has
    // passed its check.
    if (auto x = transaction.advance(S::post_restart_health_checked); !x) {
        return std::unexpected(rollback_after_generation_owner_failure(
            transaction, activation, identity, *result, owner,
            UpdateError::journal(fmt::format("post-restart health could not be persisted: {}",
                                             x.error().message()))));
    }
    // Unlike the steps above, a failure here does not go through the rollback: the new version is
    // ready and checked, and only the final record is lacking.
    if (auto x = transaction.advance(S::committed); !x) {
        return std::unexpected(recorded(
            transaction, UpdateError::journal(fmt::format(
                             "committed update could not be persisted: {}", x.error().message()))));
    }
    return result;
}

// Settles a journal that stopped at activation_started or later. The state alone does not show
// whether the pointer was switched, so the pointer on disk is compared with the new one and with
// the one the journal holds as previous.
norvo_update::UpdateResult<RecoveryOutcome> interrupted_activation(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::GenerationActivation const& activation, norvo_update::UpdateOwner& owner) {
    auto const& previous = transaction.journal().previous_active_pointer;
    auto const& next = activation.pointer();
    auto current = NORVO_TRY(
        activation.layout().read_active_pointer_if_present(activation.pointer().component));
    enum class Act { roll_back, retain, none } act = Act::none;
    // Take an update from generation A to B. A pointer at B was switched and is rolled back; one
    // still at A was not, so only the unpublished B is set aside. A pointer at C, or none although
    // A was recorded, fits neither and leaves act at none. With no previous pointer, as on a first
    // installation, a missing pointer means that the switch did not happen.
    if (current) {
        if (*current == next) {
            act = Act::roll_back;
        } else if (previous && *current == *previous) {
            act = Act::retain;
        }
    } else if (!previous) {
        act = Act::retain;
    }
    // Up to here the function has only read, so pointer, service and journal stay as they were
    // found for the person who has to decide.
    if (act == Act::none) {
        return RecoveryOutcome::RequiresManualIntervention;
    }
    if (act == Act::roll_back) {
        if (auto r = activation.rollback(identity, previous); !r) {
            return std::unexpected(
                recorded(transaction,
                         recovery_error(fmt::format("interrupted generation rollback failed: {}",
                                                    r.error().message()))));
        }
    } else if (auto r = activation.retain_failed_generation(identity); !r) {
        return std::unexpected(recorded(
            transaction, recovery_error(fmt::format("retaining unpublished generation failed: {}",
                                                    r.error().message()))));
    }
    // Both branches aim at the old generation, so the owner is asked for the old version.
    // rolled_back is saved only after that succeeds: if the helper dies in between, the journal
    // still shows an interrupted activation and the next recover examines the pointer again.
    if (auto r = owner.recover(identity, transaction.journal().old_version); !r) {
        return std::unexpected(recorded(
            transaction, owner_error(fmt::format("previous generation recovery after interrupted "
                                                 "generation activation failed: {}",
                                                 r.error()))));
    }
    NORVO_TRY(transaction.advance(S::rolled_back));
    return RecoveryOutcome::RolledBack;
}

// Ends an unfinished update by undoing it, never by carrying it forward: the last saved state
// decides how much there is to undo.
norvo_update::UpdateResult<RecoveryOutcome> recover(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::GenerationActivation const& activation, norvo_update::UpdateOwner& owner) {
    // Identity and transaction id are compared before anything is changed, because an activation
    // built for another transaction would roll back the wrong generation.
    NORVO_TRY(activation.validate_recovery_identity(identity));
    if (transaction.journal().transaction_id != activation.transaction_id()) {
        return std::unexpected(
            recovery_error("generation transaction id does not match the journal"));
    }
    switch (transaction.journal().state) {
        case S::discovered:
        case S::metadata_verified:
        case S::downloading:
        case S::artifact_verified:
        case S::staged:
        case S::staged_health_checked:
            // apply starts from staged_health_checked and touches the service only after recording
            // quiesce_requested. In these states closing the journal is enough.
            NORVO_TRY(transaction.advance(S::rolled_back));
            return RecoveryOutcome::RolledBack;
        case S::quiesce_requested:
            // The service may or may not have stopped, but no activation is on record, so the
            // owner alone has work to do and the pointer is left as it is.
            if (auto r = owner.recover(identity, transaction.journal().old_version); !r) {
                return std::unexpected(recorded(
                    transaction,
                    owner_error(fmt::format(
                        "interrupted pre-activation generation recovery failed: {}", r.error()))));
            }
            NORVO_TRY(transaction.advance(S::rolled_back));
            return RecoveryOutcome::RolledBack;
        case S::activation_started:
        case S::activation_complete:
        case S::owner_restart_requested:
        case S::post_restart_health_checked:
            return interrupted_activation(transaction, identity, activation, owner);
        case S::committed:
        case S::rolled_back:
            return RecoveryOutcome::AlreadyTerminal;
        // A failed journal does not tell which step to undo, so no automatic attempt is made.
        case S::failed:
            return RecoveryOutcome::RequiresManualIntervention;
    }
    // Each case above returns, so this line serves only a state value that matches none of them.
    return RecoveryOutcome::RequiresManualIntervention;
}

}  // namespace

// Undoes a completed activation after a later step failed, and returns the error to report. When
// the undo works, that is the given error unchanged; otherwise the text starts with it and adds
// what went wrong while undoing. The pointer goes back before the restart, since the service would
// otherwise start the generation being abandoned.
UpdateError rollback_after_generation_owner_failure(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::GenerationActivation const& activation,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::GenerationActivationResult const& result, norvo_update::UpdateOwner& owner,
    UpdateError error) {
    auto const e_text = error.message();
    if (auto r = activation.rollback(identity, result.previous_pointer); !r) {
        return recorded(transaction, UpdateError::activation(
                                         fmt::format("{}; automatic generation rollback failed: {}",
                                                     e_text, r.error().message())));
    }
    auto recovered = owner.restart(identity);
    // A first installation has no old version to wait for; there the restart's own success has to
    // do.
    if (recovered && transaction.journal().old_version) {
        recovered = owner.wait_ready(identity, *transaction.journal().old_version);
    }
    if (!recovered) {
        return recorded(transaction,
                        owner_error(fmt::format("{}; previous generation recovery failed: {}",
                                                e_text, recovered.error())));
    }
    auto const state = transaction.journal().state;
    // Preset for the two states in which nothing is saved below. committed and rolled_back are
    // final, as recover also treats them, so they are not overwritten and this transition error
    // becomes the reason reported.
    UpdateError why = UpdateError::invalid_transition(state, S::rolled_back);
    if (state != S::committed && state != S::rolled_back) {
        auto saved = transaction.set_state(S::rolled_back);
        if (saved) {
            return error;
        }
        why = std::move(saved).error();
    }
    return recorded(transaction, UpdateError::journal(fmt::format(
                                     "{}; generation rollback journal could not be committed: {}",
                                     e_text, why.message())));
}

// Apply accepts one journal state only, while recover takes whatever state it finds and sorts it
// out in its switch. Both work through the same owner, so this function does not depend on the
// platform.
RunOutcome run_with_generation_owner(Context& context, norvo_update::UpdateTransaction& transaction,
                                     norvo_update::InstallationIdentity const& identity,
                                     norvo_update::GenerationActivation const& activation,
                                     norvo_update::GenerationHealthCheck const& health_check,
                                     norvo_update::helper::HelperRequest const& request,
                                     norvo_update::UpdateOwner& owner) {
    auto const& journal = transaction.journal();
    if (request.action == HelperAction::apply) {
        // A journal at quiesce_requested, for example, belongs to an apply that has already begun;
        // starting over would stop and switch a second time. Such a journal needs the recover
        // action.
        if (journal.state != S::staged_health_checked) {
            return fail(
                fmt::format("generation apply helper requires staged_health_checked, got {}",
                            norvo_update::state_name(journal.state)));
        }
        if (!journal.staging_path) {
            return fail("generation journal has no staged directory");
        }
        // The journal says that this check passed once, but the staged files may have changed
        // since. Running it again here finds that out while the old version is still in service.
        if (auto checked = health_check.run(*journal.staging_path); !checked) {
            return fail(
                fmt::format("staged generation health check: {}", checked.error().message()));
        }
        auto result = apply(transaction, identity, activation, health_check, owner);
        if (!result) {
            return fail(
                fmt::format("apply generation update transaction: {}", result.error().message()));
        }
        *context.out << fmt::format(
                            "updated generation transaction={} component={} version={} "
                            "generation={} pointer={} previous={}\n",
                            request.transaction_id, request.component,
                            transaction.journal().new_version, display(result->generation_path),
                            display(result->active_pointer_path),
                            result->previous_pointer ? result->previous_pointer->generation_id
                                                     : std::string("none"))
                     << std::flush;
        return HelperOutcome::succeeded;
    }
    return recovered(context, request, true, recover(transaction, identity, activation, owner));
}

// Chooses the owner by the journal's target platform, not by the system it runs on, and serves
// Linux as well as macOS. The lock is not read; a caller merely has to have one to pass.
RunOutcome run_macos_generation(Context& context, norvo_update::UpdateTransaction& transaction,
                                norvo_update::InstallationIdentity const& identity,
                                norvo_update::UpdateJournalContext const& journal_context,
                                norvo_update::GenerationActivation const& activation,
                                norvo_update::GenerationHealthCheck const& health_check,
                                norvo_update::helper::HelperRequest const& request,
                                norvo_lifecycle::InstanceLock const& /*lock*/) {
    auto const& platform = journal_context.target_platform;
    if (platform == "linux") {
        if (identity.owner_kind != OwnerKind::systemd) {
            return fail("generation journal has an invalid systemd owner identity");
        }
        auto scope = identity.owner_scope == InstallationScope::user
                         ? SystemdUpdateOwner::Scope::user
                         : SystemdUpdateOwner::Scope::system;
        auto owner = SystemdUpdateOwner::make(context.tools, scope, identity.owner_id,
                                              request.expected_program);
        if (!owner) {
            return fail(fmt::format("construct systemd generation owner: {}", owner.error()));
        }
        return run_with_generation_owner(context, transaction, identity, activation, health_check,
                                         request, *owner);
    }
    if (platform != "macos") {
        return fail("generation helper target platform is not macOS");
    }
    // For a launch agent with user scope this is the GUI domain of the process's real user, for
    // example 501. A launch agent with system scope gives nothing and is refused, before any owner
    // exists that could stop a job.
    auto const scope = launchd_scope_of(identity.owner_kind, identity.owner_scope);
    if (!scope) {
        return fail("generation journal has an invalid launchd owner identity");
    }
    // The installation and its descriptor path are both optional in the journal, and both are
    // dereferenced below to build the owner.
    if (!journal_context.installation || !journal_context.installation->owner_descriptor_path) {
        return fail("generation journal has no launchd owner descriptor");
    }
    // Declared before the owner and so destroyed after it, which keeps it valid for as long as the
    // owner may use it.
    norvo_lifecycle::launchd::SystemLaunchd launchd(context.tools);
    auto owner = norvo_update_macos::LaunchdUpdateOwner::make(
        launchd, launchd, *scope, identity.owner_id,
        *journal_context.installation->owner_descriptor_path, request.expected_program);
    if (!owner) {
        return fail(fmt::format("construct launchd generation owner: {}", owner.error()));
    }
    // The owner's waits go through the context's clock, so whoever supplies that clock controls
    // them. The lambda copies only the pointer; the clock must outlive the owner.
    auto* clock = context.tools.clock;
    owner->set_sleep_for_test([clock](std::chrono::milliseconds d) { clock->sleep(d); });
    return run_with_generation_owner(context, transaction, identity, activation, health_check,
                                     request, *owner);
}

// Does the checks that need no service owner and builds the activation that the later steps share.
// The request must have a generation part, because it is dereferenced without a test.
RunOutcome run_generation_request(Context& context, norvo_update::UpdateTransaction& transaction,
                                  norvo_update::InstallationIdentity const& identity,
                                  norvo_update::UpdateJournalContext const& journal_context,
                                  norvo_update::helper::HelperRequest const& request,
                                  norvo_lifecycle::InstanceLock const& lock) {
    auto const& part = *request.generation;
    // Demanded for both actions, although only apply runs the check.
    if (!part.health_check) {
        return fail(
            "complete-generation helper request has no health target; refusing native activation");
    }
    auto const& journal = transaction.journal();
    // Recover needs the staging path too, since the activation it works with is built from it.
    if (!journal.staging_path) {
        return fail("generation journal has no staged directory");
    }
    norvo_update::GenerationActivation activation(
        identity.root, *journal.staging_path, part.pointer, request.transaction_id, *context.fs);
    auto generation_path = activation.generation_path();
    if (!generation_path) {
        return fail(fmt::format("resolve generation path: {}", generation_path.error().message()));
    }
    auto pointer_path = activation.layout().active_pointer_path(part.pointer.component);
    if (!pointer_path) {
        return fail(fmt::format("resolve active pointer path: {}", pointer_path.error().message()));
    }
    // Both paths are derived again from the installation root, the pointer and the transaction id,
    // then compared with what the request names. A request written for another root or component
    // is refused here, before the service is stopped or the pointer moved.
    if (!norvo_update::same_path(*generation_path, part.generation_path) ||
        !norvo_update::same_path(*pointer_path, part.active_pointer_path)) {
        return fail(
            "generation request paths do not match the installation layout; refusing "
            "activation");
    }
    return run_macos_generation(context, transaction, identity, journal_context, activation,
                                *part.health_check, request, lock);
}

}  // namespace norvo_updater

/*
 * Records a generation activation in the transaction's journal, first as a plan while the update
 * is staged and later as the activation itself. Both methods fill a copy of the journal and hand
 * it to `commit`, so a failed save leaves the journal in memory as it was. The plan must come
 * first, because the activation compares the pointer published now with the one the plan stored.
 */
#include <fmt/format.h>

#include "update/transaction.hpp"

namespace norvo_update {

using S = TransactionState;

UpdateResult<void> UpdateTransaction::record_generation_activation_plan_with_health_check(
    GenerationActivation const& activation,
    std::optional<GenerationHealthCheck> const& health_check) {
    if (journal_.state != S::staged && journal_.state != S::staged_health_checked) {
        return std::unexpected(UpdateError::journal(
            fmt::format("generation activation plan cannot be recorded in state {}",
                        state_name(journal_.state))));
    }
    if (!journal_.context) {
        return std::unexpected(UpdateError::journal(
            "generation activation plan requires a journal installation context"));
    }
    if (!journal_.context->installation) {
        return std::unexpected(
            UpdateError::journal("generation activation plan requires an installation snapshot"));
    }
    // The identity comes from the journal's own installation snapshot, so the activation is
    // checked against the installation this transaction was begun for.
    auto const identity = NORVO_TRY(journal_.context->installation->identity(*journal_.context));
    NORVO_TRY(activation.validate(identity));
    if (activation.pointer().version != journal_.new_version) {
        return std::unexpected(
            UpdateError::journal("generation activation version does not match the transaction"));
    }
    auto const& layout = activation.layout();
    auto current = NORVO_TRY(layout.read_active_pointer_if_present(activation.pointer().component));
    if (health_check) {
        NORVO_TRY(health_check->validate());
    }
    UpdateJournal next = journal_;
    next.staging_path = activation.staged_path();
    next.generation_path = NORVO_TRY(activation.generation_path());
    next.active_pointer_path =
        NORVO_TRY(layout.active_pointer_path(activation.pointer().component));
    next.previous_active_pointer = std::move(current);
    // Assigned even when empty, so recording the plan again without a health check clears an
    // earlier one.
    next.generation_health_check = health_check;
    return commit(std::move(next));
}

UpdateResult<GenerationActivationResult> UpdateTransaction::activate_generation_boundary(
    GenerationActivation const& activation, InstallationIdentity const& identity) {
    NORVO_TRY(advance(S::activation_started));
    auto const& layout = activation.layout();
    auto const& component = activation.pointer().component;
    auto current = NORVO_TRY(layout.read_active_pointer_if_present(component));
    // If the plan saw version 1.4 published and 1.5 is published now, the activation stops here
    // with nothing moved. The error goes back without `fail`, so the journal stays in
    // `activation_started`.
    if (current != journal_.previous_active_pointer) {
        return std::unexpected(UpdateError::of(
            UpdateError::Kind::Recovery,
            "active generation pointer changed after the activation plan was recorded"));
    }
    // Copied after `advance`, so the intent carries the `activation_started` state. It is saved
    // before anything moves, so an interrupted activation leaves its paths on record.
    UpdateJournal intent = journal_;
    intent.staging_path = activation.staged_path();
    intent.generation_path = NORVO_TRY(activation.generation_path());
    intent.active_pointer_path = NORVO_TRY(layout.active_pointer_path(component));
    intent.previous_active_pointer = std::move(current);
    NORVO_TRY(commit(std::move(intent)));
    auto result = activation.activate(identity);
    // The result of `fail` is dropped so that the caller gets the activation's error even when
    // saving the failure fails too.
    if (!result) {
        (void)fail(result.error().message());
        return std::unexpected(std::move(result).error());
    }
    // The result is saved before the state moves on, so a journal in `activation_complete` already
    // holds the final paths.
    UpdateJournal done = journal_;
    done.generation_path = result->generation_path;
    done.active_pointer_path = result->active_pointer_path;
    done.previous_active_pointer = result->previous_pointer;
    NORVO_TRY(commit(std::move(done)));
    NORVO_TRY(advance(S::activation_complete));
    return result;
}

}  // namespace norvo_update

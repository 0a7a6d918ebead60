/*
 * Builds one status record from what the update journal holds. read starts from base, which
 * describes the installed copy and says unavailable, and returns that record early, with a
 * message, when no journal is found or it does not load. Otherwise row_of turns the transaction's
 * state into an availability and a sentence, and the candidate, transaction, restart and recovery
 * parts are filled from that same loaded entry. No state is kept here between calls.
 */
#include "app/host/update_status.hpp"

#include "update/journal_store.hpp"
#include "update/transaction_state.hpp"

namespace norvo_app_host::update_status {

namespace {

namespace u = norvo_local_api::answer::update;
using norvo_update::TransactionState;
using S = TransactionState;

struct Row {
    u::Availability availability;
    std::string_view sentence;
};

// Several states share a row, so availability is coarser than the journal: staged and
// staged_health_checked both give update_available, and failed and rolled_back both give failed.
// The exact state still reaches the reader through the transaction's state word.
Row row_of(S s) {
    switch (s) {
        case S::discovered:
        case S::metadata_verified:
            return {u::Availability::checking, "Checking the signed release metadata."};
        case S::downloading:
        case S::artifact_verified:
            return {u::Availability::downloading, "Downloading and verifying the update artifact."};
        case S::staged:
        case S::staged_health_checked:
            return {u::Availability::update_available,
                    "An update is staged and waiting for an explicit apply action."};
        case S::quiesce_requested:
        case S::activation_started:
        case S::activation_complete:
            return {u::Availability::applying, "Applying the update safely."};
        case S::owner_restart_requested:
        case S::post_restart_health_checked:
            return {u::Availability::restarting,
                    "Waiting for the owner to restart and report readiness."};
        case S::committed:
            return {u::Availability::up_to_date, "The update completed successfully."};
        case S::failed:
            return {u::Availability::failed, "The update transaction failed."};
        case S::rolled_back:
            return {u::Availability::failed, "The update was rolled back safely."};
    }
    // Every case above returns, so only a value outside the listed states gets here, and it is
    // answered as failed.
    return {u::Availability::failed, "The update transaction failed."};
}

}  // namespace

u::UpdateStatus base(bool signed_, std::string artifact, std::string version) {
    u::UpdateStatus s;
    s.schema_version = 1;
    s.availability = u::Availability::unavailable;
    s.component = "app";
    s.channel = "stable";
    s.installed =
        u::Installed{"app", std::move(version), "stable", std::move(artifact), signed_, "gui"};
    s.restart = u::Restart{};
    return s;
}

u::UpdateStatus read(std::filesystem::path const& config_dir, bool signed_, std::string artifact,
                     std::string version) {
    u::UpdateStatus s = base(signed_, std::move(artifact), std::move(version));
    auto path = config_dir / "update-journal.json";
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // The path itself is examined, not a link's target, so a dangling link counts as present and
    // goes on to the load. A missing file and an error while looking both leave availability at
    // unavailable, not failed.
    if (ec || !std::filesystem::exists(status)) {
        s.message = "The update service has not produced a transaction yet.";
        return s;
    }
    auto journal = norvo_update::JournalStore(path).load();
    if (!journal) {
        s.availability = u::Availability::failed;
        s.message = "The update journal could not be read safely. Open the log before retrying.";
        return s;
    }
    S state = journal->state;
    Row row = row_of(state);
    // A failure text in the journal takes the place of the row's sentence in any state.
    std::string message = journal->failure.value_or(std::string(row.sentence));
    s.availability = row.availability;
    s.candidate =
        u::Candidate{journal->new_version, journal->transaction_id, journal->new_digest, true};
    // True from activation_started up to post_restart_health_checked. quiesce_requested is not
    // among them, so the restart test below names it separately: there a restart is pending while
    // this flag is still false.
    bool rollback = state == S::activation_started || state == S::activation_complete ||
                    state == S::owner_restart_requested || state == S::post_restart_health_checked;
    s.transaction = u::Transaction{
        journal->transaction_id,
        journal->component,
        std::string(norvo_update::transaction_state_words[static_cast<std::size_t>(state)]),
        std::nullopt,
        false,
        state == S::staged_health_checked,
        rollback,
        message};
    if (state == S::quiesce_requested || rollback) {
        s.restart = u::Restart{true, "external updater", std::nullopt, "pending"};
    }
    if (state == S::failed) {
        s.recovery = u::Recovery{true, journal->failure.value_or("The update transaction failed."),
                                 "inspect"};
    } else if (state == S::rolled_back) {
        s.recovery = u::Recovery{false, "The previous installation was restored safely.", "retry"};
    }
    s.message = message;
    return s;
}

}  // namespace norvo_app_host::update_status

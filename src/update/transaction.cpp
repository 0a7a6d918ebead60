/*
 * Takes one update through its states and keeps a journal on disk that tells, after a crash, how
 * far it got. Changes are made on a copy of the journal, which commit() saves before it becomes
 * the one in memory. begin() opens the journal, advance() and the record methods fill it in order,
 * and apply_single_file_with_owner() does the rest, from quiescing the owner to the commit; it
 * must start in staged_health_checked. When the swap or the restart fails, it tries to bring the
 * old program back and records the outcome.
 */
#include "update/transaction.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "update/digest.hpp"

namespace norvo_update {

namespace {

using S = TransactionState;

// failed is not terminal: it can still become rolled_back once the old program runs again.
bool terminal(S s) { return s == S::committed || s == S::rolled_back; }

UpdateError owner_error(std::string text) {
    return UpdateError::of(UpdateError::Kind::Owner, std::move(text));
}

}  // namespace

UpdateResult<UpdateTransaction> UpdateTransaction::begin(JournalStore store,
                                                         UpdateJournal journal) {
    // Comes first, so that an invalid journal never replaces the one on disk.
    NORVO_TRY(journal.validate());
    auto const& path = store.path();
    auto keep = [&](std::string why) {
        return std::unexpected(UpdateError::journal(fmt::format(
            "{} may record an unfinished update, so it is not replaced: {}", path.string(), why)));
    };
    // Only ENOENT counts as no journal. With any other error the load decides, and a journal that
    // cannot be read is kept, since it may be the only record of a half-done swap.
    auto present = real_file_system().lstat(path);
    if (present || present.error().code != ENOENT) {
        auto existing = store.load();
        if (!existing) {
            return keep(existing.error().message());
        }
        // In these states the live path may already have changed, and recovery needs the record. A
        // journal at staged_health_checked has touched nothing and a committed one is finished, so
        // both may be replaced.
        if (existing->state >= S::activation_started &&
            existing->state <= S::post_restart_health_checked) {
            return keep(std::string(state_name(existing->state)));
        }
    }
    NORVO_TRY(store.save(journal));
    return UpdateTransaction(std::move(store), std::move(journal));
}

UpdateResult<void> UpdateTransaction::commit(UpdateJournal next) {
    // If the save fails, journal_ keeps the previous state, and the caller can still call fail()
    // or roll back from there.
    NORVO_TRY(store_.save(next));
    journal_ = std::move(next);
    return {};
}

// Forward moves go one state at a time: staged to staged_health_checked, but not staged to
// quiesce_requested. failed and rolled_back can be reached from any other state that is not
// terminal.
UpdateResult<void> UpdateTransaction::advance(TransactionState target) {
    S const current = journal_.state;
    if (terminal(current) || target == current) {
        return std::unexpected(UpdateError::invalid_transition(current, target));
    }
    UpdateJournal next = journal_;
    if (target != S::failed && target != S::rolled_back) {
        if (current == S::failed || static_cast<int>(target) != static_cast<int>(current) + 1 ||
            target > S::committed) {
            return std::unexpected(UpdateError::invalid_transition(current, target));
        }
        // Only forward moves get here, so going to failed or rolled_back keeps the recorded
        // reason.
        next.failure.reset();
    }
    next.state = target;
    return commit(std::move(next));
}

UpdateResult<void> UpdateTransaction::record_staged_artifact(StagedArtifact const& staged) {
    if (journal_.state != S::staged && journal_.state != S::staged_health_checked) {
        return std::unexpected(UpdateError::journal(
            fmt::format("staged artifact metadata cannot be recorded in state {}",
                        state_name(journal_.state))));
    }
    // Otherwise the journal would join the digest of one build to the version of another.
    if (staged.component != journal_.component || staged.version != journal_.new_version) {
        return std::unexpected(UpdateError::journal(
            "staged artifact does not match the transaction component/version"));
    }
    UpdateJournal next = journal_;
    next.staging_path = staged.path;
    next.new_digest = staged.digest;
    return commit(std::move(next));
}

bool UpdateTransaction::backup_exists(SingleFileActivation const& activation) const {
    return real_file_system().stat(activation.backup_path()).has_value();
}

// Fills next from what is on disk now and saves nothing. If the live file cannot be hashed, the
// error returns before any commit and journal_ is unchanged.
UpdateResult<void> UpdateTransaction::plan_fields(UpdateJournal& next,
                                                  SingleFileActivation const& activation) const {
    next.live_path = activation.live_path();
    next.backup_path = activation.backup_path();
    next.backup_preexisting = backup_exists(activation);
    next.old_digest = NORVO_TRY(digest_file_if_present(activation.live_path()));
    return {};
}

UpdateResult<void> UpdateTransaction::record_activation_plan(
    SingleFileActivation const& activation) {
    if (journal_.state != S::staged && journal_.state != S::staged_health_checked) {
        return std::unexpected(UpdateError::journal(fmt::format(
            "activation plan cannot be recorded in state {}", state_name(journal_.state))));
    }
    UpdateJournal next = journal_;
    NORVO_TRY(plan_fields(next, activation));
    return commit(std::move(next));
}

UpdateResult<void> UpdateTransaction::record_activation_intent(
    SingleFileActivation const& activation, StagedArtifact const& staged) {
    if (journal_.state != S::activation_started) {
        return std::unexpected(UpdateError::journal(fmt::format(
            "activation intent cannot be recorded in state {}", state_name(journal_.state))));
    }
    if (staged.component != journal_.component || staged.version != journal_.new_version) {
        return std::unexpected(UpdateError::journal(
            "activation artifact does not match the transaction component/version"));
    }
    UpdateJournal next = journal_;
    // Measured again, because the live file or the backup may have changed since the plan was
    // recorded.
    NORVO_TRY(plan_fields(next, activation));
    next.staging_path = staged.path;
    next.new_digest = staged.digest;
    return commit(std::move(next));
}

UpdateResult<void> UpdateTransaction::record_activation_result(ActivationResult const& result) {
    if (journal_.state != S::activation_started) {
        return std::unexpected(UpdateError::journal(fmt::format(
            "activation result cannot be recorded in state {}", state_name(journal_.state))));
    }
    // The digests stay as the intent recorded them. The backup path may be empty, when there was
    // no old program to keep.
    UpdateJournal next = journal_;
    next.live_path = result.live_path;
    next.backup_path = result.backup_path;
    return commit(std::move(next));
}

UpdateResult<ActivationResult> UpdateTransaction::activate_single_file_boundary(
    SingleFileActivation const& activation, InstallationIdentity const& identity,
    StagedArtifact const& staged) {
    // State and intent are on disk before activate() changes the first file, so a crash in the
    // middle leaves a journal that names the paths and digests.
    NORVO_TRY(advance(S::activation_started));
    NORVO_TRY(record_activation_intent(activation, staged));
    auto result = activation.activate(identity, staged);
    if (result) {
        // If one of these saves fails, the new program is live while the state is still
        // activation_started; the caller then rolls back if a backup was made.
        NORVO_TRY(record_activation_result(*result));
        NORVO_TRY(advance(S::activation_complete));
        return result;
    }
    UpdateJournal next = journal_;
    next.failure = result.error().message();
    if (journal_.state < S::committed) {
        next.state = S::failed;
        (void)commit(std::move(next));
    }
    return result;
}

// Keeps the first reason: fail("first") and then fail("second") leaves "first". The cleanup paths
// rely on this when they call it again and ignore the result.
UpdateResult<void> UpdateTransaction::fail(std::string failure) {
    if (terminal(journal_.state) || journal_.state == S::failed) {
        return std::unexpected(UpdateError::invalid_transition(journal_.state, S::failed));
    }
    UpdateJournal next = journal_;
    next.failure = std::move(failure);
    next.state = S::failed;
    return commit(std::move(next));
}

UpdateResult<ActivationResult> UpdateTransaction::apply_single_file_with_owner(
    SingleFileActivation const& activation, InstallationIdentity const& identity,
    StagedArtifact const& staged, UpdateOwner& owner) {
    NORVO_TRY(advance(S::quiesce_requested));
    // Only the journal has changed so far, so a refused quiesce needs no rollback and no restart.
    if (auto q = owner.quiesce(identity); !q) {
        auto e = owner_error(fmt::format("quiesce failed: {}", q.error()));
        (void)fail(e.message());
        return std::unexpected(std::move(e));
    }
    // Noted before the activation, to tell a backup it makes from one that was already there.
    // Rolling back to the latter could install a file that is not the old program.
    bool const backup_before = backup_exists(activation);
    auto result = activate_single_file_boundary(activation, identity, staged);
    if (!result) {
        UpdateError e = std::move(result).error();
        // Covers the cases where the activation step returned before it marked the journal, such
        // as a failed save after the swap. If the state is failed already, the call changes
        // nothing.
        auto const e_text = e.message();
        (void)fail(e_text);
        auto now = real_file_system().stat(activation.backup_path());
        if (!backup_before && now && S_ISREG(now->st_mode)) {
            if (auto r = activation.rollback(identity); !r) {
                auto err = UpdateError::activation(
                    fmt::format("{}; automatic rollback after activation failure failed: {}",
                                e_text, r.error().message()));
                (void)fail(err.message());
                return std::unexpected(std::move(err));
            }
        }
        // The owner was quiesced, so it is started again even if no file changed. With no old
        // version recorded, the restart alone has to do.
        auto recovered = owner.restart(identity);
        if (recovered && journal_.old_version) {
            recovered = owner.wait_ready(identity, *journal_.old_version);
        }
        if (!recovered) {
            auto err = owner_error(
                fmt::format("{}; previous generation recovery after activation failure failed: {}",
                            e_text, recovered.error()));
            (void)fail(err.message());
            return std::unexpected(std::move(err));
        }
        if (auto x = advance(S::rolled_back); !x) {
            auto err = UpdateError::journal(
                fmt::format("{}; activation-failure recovery journal could not be committed: {}",
                            e_text, x.error().message()));
            (void)fail(err.message());
            return std::unexpected(std::move(err));
        }
        // A good rollback is still a failed update, so the caller gets the activation error.
        return std::unexpected(std::move(e));
    }

    // One lambda for the steps after the swap, so that an error in any of them takes the same
    // rollback path. The restart request is on disk before the owner gets it, and the health state
    // is saved only after wait_ready() accepted the new version.
    auto after = [&]() -> UpdateResult<void> {
        if (auto x = advance(S::owner_restart_requested); !x) {
            return std::unexpected(UpdateError::journal(fmt::format(
                "owner restart request could not be persisted: {}", x.error().message())));
        }
        if (auto s = owner.restart(identity); !s) {
            return std::unexpected(owner_error(fmt::format("restart failed: {}", s.error())));
        }
        if (auto s = owner.wait_ready(identity, journal_.new_version); !s) {
            return std::unexpected(
                owner_error(fmt::format("post-restart readiness failed: {}", s.error())));
        }
        if (auto x = advance(S::post_restart_health_checked); !x) {
            return std::unexpected(UpdateError::journal(fmt::format(
                "post-restart health could not be persisted: {}", x.error().message())));
        }
        return {};
    };
    if (auto r = after(); !r) {
        return std::unexpected(rollback_after_owner_failure(activation, identity, *result, owner,
                                                            std::move(r).error()));
    }
    // No rollback here: the new program is live and has passed wait_ready(). The caller still gets
    // an error, and the backup is left in place.
    if (auto x = advance(S::committed); !x) {
        auto err = UpdateError::journal(
            fmt::format("committed update could not be persisted: {}", x.error().message()));
        (void)fail(err.message());
        return std::unexpected(std::move(err));
    }
    return result;
}

// Works in a fixed order: files, owner, journal. The restart must find the old program at the live
// path, and rolled_back may be written only once that program is ready. Returns the given error,
// or a longer one that also names the recovery step that failed.
UpdateError UpdateTransaction::rollback_after_owner_failure(SingleFileActivation const& activation,
                                                            InstallationIdentity const& identity,
                                                            ActivationResult const& result,
                                                            UpdateOwner& owner, UpdateError error) {
    auto const e_text = error.message();
    if (result.backup_path) {
        if (auto r = activation.rollback(identity); !r) {
            auto err = UpdateError::activation(
                fmt::format("{}; automatic rollback failed: {}", e_text, r.error().message()));
            (void)fail(err.message());
            return err;
        }
    }
    auto recovered = owner.restart(identity);
    if (recovered && journal_.old_version) {
        recovered = owner.wait_ready(identity, *journal_.old_version);
    }
    if (!recovered) {
        auto err = owner_error(
            fmt::format("{}; previous generation recovery failed: {}", e_text, recovered.error()));
        (void)fail(err.message());
        return err;
    }
    // A first install has no old program to return to, so the new one is still live and
    // rolled_back would be untrue.
    if (!result.backup_path) {
        (void)fail(e_text);
        return error;
    }
    UpdateError x(UpdateError::Kind::Journal);
    if (!terminal(journal_.state)) {
        UpdateJournal next = journal_;
        next.state = S::rolled_back;
        auto saved = commit(std::move(next));
        if (saved) {
            return error;
        }
        x = std::move(saved).error();
    } else {
        x = UpdateError::invalid_transition(journal_.state, S::rolled_back);
    }
    auto err = UpdateError::journal(
        fmt::format("{}; rollback journal could not be committed: {}", e_text, x.message()));
    (void)fail(err.message());
    return err;
}

// Takes the journal in whatever state it is and writes nothing, where begin() would replace it or
// refuse.
UpdateResult<UpdateTransaction> UpdateTransaction::resume(JournalStore store) {
    auto journal = NORVO_TRY(store.load());
    return UpdateTransaction(std::move(store), std::move(journal));
}

// Skips the order checks of advance() and keeps the failure text, so the caller must make sure
// that the state is true.
UpdateResult<void> UpdateTransaction::set_state(TransactionState state) {
    UpdateJournal next = journal_;
    next.state = state;
    return commit(std::move(next));
}

}  // namespace norvo_update

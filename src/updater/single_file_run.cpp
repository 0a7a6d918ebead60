#include "updater/single_file_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "lifecycle/launchd_job.hpp"
#include "platform/sys.hpp"
#include "update-macos/launchd_update_owner.hpp"
#include "update/digest.hpp"
#include "update/generation.hpp"
#include "update/health_check.hpp"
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

bool regular_file_at(std::filesystem::path const& path) {
    auto st = norvo_platform::sys::stat(path);
    return st && S_ISREG(st->st_mode);
}

}  // namespace

std::string_view outcome_name(RecoveryOutcome outcome) {
    switch (outcome) {
        case RecoveryOutcome::AlreadyTerminal:
            return "AlreadyTerminal";
        case RecoveryOutcome::RolledBack:
            return "RolledBack";
        case RecoveryOutcome::RequiresManualIntervention:
            return "RequiresManualIntervention";
    }
    return "RequiresManualIntervention";
}

RunOutcome recovered(Context& context, norvo_update::helper::HelperRequest const& request,
                     bool generation, norvo_update::UpdateResult<RecoveryOutcome> const& outcome) {
    std::string_view const kind = generation ? "generation " : "";
    if (!outcome) {
        return fail(
            fmt::format("recover {}update transaction: {}", kind, outcome.error().message()));
    }
    *context.out << fmt::format("recovered {}transaction={} component={} outcome={}\n", kind,
                                request.transaction_id, request.component, outcome_name(*outcome))
                 << std::flush;
    return *outcome == RecoveryOutcome::RequiresManualIntervention
               ? HelperOutcome::needs_manual_recovery
               : HelperOutcome::succeeded;
}

norvo_update::UpdateResult<norvo_update::StagedArtifact> staged_artifact(
    norvo_update::UpdateTransaction const& transaction) {
    auto const& journal = transaction.journal();
    if (journal.state != S::staged && journal.state != S::staged_health_checked) {
        return std::unexpected(
            UpdateError::journal(fmt::format("staged artifact cannot be resumed from state {}",
                                             norvo_update::state_name(journal.state))));
    }
    if (!journal.staging_path) {
        return std::unexpected(UpdateError::journal("staged transaction has no staging_path"));
    }
    if (!journal.new_digest) {
        return std::unexpected(UpdateError::journal("staged transaction has no new_digest"));
    }
    auto const& path = *journal.staging_path;
    auto digest = NORVO_TRY(norvo_update::digest_file_if_present(path));
    if (!digest) {
        return std::unexpected(UpdateError::io(path, ENOENT));
    }
    if (digest->size() != journal.new_digest->size() ||
        !norvo_update::same_digest(*digest, *journal.new_digest)) {
        UpdateError e(UpdateError::Kind::DigestMismatch);
        e.path = path;
        e.expected = *journal.new_digest;
        e.actual = *digest;
        return std::unexpected(std::move(e));
    }
    auto st = norvo_platform::sys::stat(path);
    if (!st) {
        return std::unexpected(norvo_update::io_error(path, st.error()));
    }
    return norvo_update::StagedArtifact{.path = path,
                                        .component = journal.component,
                                        .version = journal.new_version,
                                        .digest = std::move(*digest),
                                        .length = static_cast<std::uint64_t>(st->st_size)};
}

norvo_update::UpdateResult<bool> live_matches_old_digest(
    norvo_update::UpdateTransaction const& transaction,
    norvo_update::SingleFileActivation const& activation) {
    auto const& old = transaction.journal().old_digest;
    if (!old) {
        return false;
    }
    auto digest = NORVO_TRY(norvo_update::digest_file_if_present(activation.live_path()));
    if (!digest) {
        return false;
    }
    return norvo_update::same_digest(*digest, *old);
}

namespace {

RunOutcome apply(Context& context, norvo_update::UpdateTransaction& transaction,
                 norvo_update::InstallationIdentity const& identity,
                 norvo_update::SingleFileActivation const& activation,
                 norvo_update::helper::HelperRequest const& request,
                 norvo_update::UpdateOwner& owner) {
    auto const& journal = transaction.journal();
    if (journal.state != S::staged_health_checked) {
        return fail(fmt::format("apply helper requires staged_health_checked, got {}",
                                norvo_update::state_name(journal.state)));
    }
    auto staged = staged_artifact(transaction);
    if (!staged) {
        return fail(fmt::format("reconstruct staged artifact: {}", staged.error().message()));
    }
    auto checked = norvo_update::run_proven_health_check(
        staged->path, norvo_update::HealthCheckSpec::make({"--version"}));
    if (!checked) {
        return fail(fmt::format("staged health check: {}", checked.error().message()));
    }
    auto const said = norvo_base::utf8::lossy(checked->stdout_bytes) + "\n" +
                      norvo_base::utf8::lossy(checked->stderr_bytes);
    if (said.find(journal.new_version) == std::string::npos) {
        return fail(fmt::format("staged helper artifact did not report expected version {}",
                                norvo_base::quoted(journal.new_version)));
    }
    auto result = transaction.apply_single_file_with_owner(activation, identity, *staged, owner);
    if (!result) {
        return fail(fmt::format("apply update transaction: {}", result.error().message()));
    }
    *context.out << fmt::format(
                        "updated transaction={} component={} version={} live={} backup={}\n",
                        request.transaction_id, request.component,
                        transaction.journal().new_version, display(result->live_path),
                        result->backup_path ? display(*result->backup_path) : "none")
                 << std::flush;
    return HelperOutcome::succeeded;
}

// Restart the owner and, when the journal names the old version, wait for it.
norvo_update::UpdateOwner::Outcome restore_old(norvo_update::UpdateTransaction const& transaction,
                                               norvo_update::InstallationIdentity const& identity,
                                               norvo_update::UpdateOwner& owner) {
    if (auto r = owner.restart(identity); !r) {
        return r;
    }
    if (auto const& old = transaction.journal().old_version) {
        return owner.wait_ready(identity, *old);
    }
    return {};
}

norvo_update::UpdateResult<void> failed_with(norvo_update::UpdateTransaction& transaction,
                                             UpdateError e) {
    (void)transaction.fail(e.message());
    return std::unexpected(std::move(e));
}

norvo_update::UpdateResult<void> interrupted_activation(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::SingleFileActivation const& activation, norvo_update::UpdateOwner& owner) {
    using K = UpdateError::Kind;
    if (identity.owner_kind == OwnerKind::package_manager) {
        return std::unexpected(
            UpdateError::of(K::UnsupportedActivation,
                            "single-file recovery cannot mutate a package-owned installation"));
    }
    if (identity.artifact_format != "single-file") {
        return std::unexpected(
            UpdateError::of(K::UnsupportedActivation,
                            "single-file recovery requires a single-file artifact format"));
    }
    NORVO_TRY(activation.validate_identity_paths(identity));
    auto const& journal = transaction.journal();
    if (!journal.live_path || !journal.backup_path ||
        !norvo_update::same_path(*journal.live_path, activation.live_path()) ||
        !norvo_update::same_path(*journal.backup_path, activation.backup_path())) {
        return std::unexpected(
            recovery_error("journal activation paths do not match the recovery request"));
    }
    auto restore = [&]() -> norvo_update::UpdateResult<void> {
        if (auto r = restore_old(transaction, identity, owner); !r) {
            return failed_with(transaction,
                               owner_error(fmt::format("previous generation recovery after "
                                                       "interrupted activation failed: {}",
                                                       r.error())));
        }
        return {};
    };
    if (!journal.backup_preexisting) {
        return std::unexpected(
            recovery_error("journal has no backup ownership fact; manual recovery is required"));
    }
    if (*journal.backup_preexisting) {
        if (NORVO_TRY(live_matches_old_digest(transaction, activation))) {
            // A copy the activation left unfinished is litter; the live file is the old one.
            (void)activation.discard_temporary();
            return restore();
        }
        return std::unexpected(recovery_error(
            "pre-existing activation backup is present but live digest is ambiguous"));
    }
    if (regular_file_at(activation.backup_path())) {
        if (auto q = owner.quiesce(identity); !q) {
            return failed_with(transaction,
                               owner_error(fmt::format("owner quiesce during interrupted "
                                                       "activation recovery failed: {}",
                                                       q.error())));
        }
        if (auto r = activation.rollback(identity); !r) {
            return failed_with(transaction, UpdateError::activation(fmt::format(
                                                "interrupted activation rollback failed: {}",
                                                r.error().message())));
        }
        return restore();
    }
    if (NORVO_TRY(live_matches_old_digest(transaction, activation))) {
        (void)activation.discard_temporary();
        return restore();
    }
    return std::unexpected(recovery_error(
        "activation backup is missing and live digest is not the recorded old generation"));
}

norvo_update::UpdateResult<RecoveryOutcome> recover(
    norvo_update::UpdateTransaction& transaction,
    norvo_update::InstallationIdentity const& identity,
    norvo_update::SingleFileActivation const& activation, norvo_update::UpdateOwner& owner) {
    NORVO_TRY(identity.validate());
    if (transaction.journal().transaction_id != activation.transaction_id()) {
        return std::unexpected(
            recovery_error("activation transaction id does not match the journal"));
    }
    switch (transaction.journal().state) {
        case S::discovered:
        case S::metadata_verified:
        case S::downloading:
        case S::artifact_verified:
        case S::staged:
        case S::staged_health_checked:
            NORVO_TRY(transaction.set_state(S::rolled_back));
            return RecoveryOutcome::RolledBack;
        case S::quiesce_requested:
            if (auto r = restore_old(transaction, identity, owner); !r) {
                auto e = owner_error(
                    fmt::format("interrupted pre-activation recovery failed: {}", r.error()));
                (void)transaction.fail(e.message());
                return std::unexpected(std::move(e));
            }
            NORVO_TRY(transaction.advance(S::rolled_back));
            return RecoveryOutcome::RolledBack;
        case S::activation_started:
        case S::activation_complete:
        case S::owner_restart_requested:
        case S::post_restart_health_checked:
            NORVO_TRY(interrupted_activation(transaction, identity, activation, owner));
            NORVO_TRY(transaction.advance(S::rolled_back));
            return RecoveryOutcome::RolledBack;
        case S::committed:
        case S::rolled_back:
            return RecoveryOutcome::AlreadyTerminal;
        case S::failed:
            return RecoveryOutcome::RequiresManualIntervention;
    }
    return RecoveryOutcome::RequiresManualIntervention;
}

}  // namespace

RunOutcome run_with_owner(Context& context, norvo_update::UpdateTransaction& transaction,
                          norvo_update::InstallationIdentity const& identity,
                          norvo_update::SingleFileActivation const& activation,
                          norvo_update::helper::HelperRequest const& request,
                          norvo_update::UpdateOwner& owner) {
    if (request.action == HelperAction::apply) {
        return apply(context, transaction, identity, activation, request, owner);
    }
    return recovered(context, request, false, recover(transaction, identity, activation, owner));
}

RunOutcome run_single_file(Context& context, norvo_update::UpdateTransaction& transaction,
                           norvo_update::InstallationIdentity const& identity,
                           norvo_update::UpdateJournalContext const& journal_context,
                           norvo_update::SingleFileActivation const& activation,
                           norvo_update::helper::HelperRequest const& request,
                           norvo_lifecycle::InstanceLock const& /*lock*/) {
    auto const& platform = journal_context.target_platform;
    if (platform != "linux" && platform != "macos") {
        return fail("helper target platform is not macOS");
    }
    // The copy a desktop app carries updates with the app, never alone.
    if (request.action == HelperAction::apply) {
        if (auto refusal = context.guard_single_file(activation.live_path())) {
            return fail(std::move(*refusal));
        }
    }
    if (platform == "linux") {
        if (identity.owner_kind != OwnerKind::systemd) {
            return fail("helper journal has an invalid systemd owner identity");
        }
        auto scope = identity.owner_scope == InstallationScope::user
                         ? SystemdUpdateOwner::Scope::user
                         : SystemdUpdateOwner::Scope::system;
        auto owner = SystemdUpdateOwner::make(context.tools, scope, identity.owner_id,
                                              request.expected_program);
        if (!owner) {
            return fail(fmt::format("construct systemd updater owner: {}", owner.error()));
        }
        owner->set_version_check(true);
        return run_with_owner(context, transaction, identity, activation, request, *owner);
    }
    auto const scope = launchd_scope_of(identity.owner_kind, identity.owner_scope);
    if (!scope) {
        return fail("helper journal has an invalid launchd owner identity");
    }
    if (!journal_context.installation || !journal_context.installation->owner_descriptor_path) {
        return fail("helper journal has no launchd owner descriptor");
    }
    norvo_lifecycle::launchd::SystemLaunchd launchd(context.tools);
    auto owner = norvo_update_macos::LaunchdUpdateOwner::make(
        launchd, launchd, *scope, identity.owner_id,
        *journal_context.installation->owner_descriptor_path, request.expected_program);
    if (!owner) {
        return fail(fmt::format("construct launchd updater owner: {}", owner.error()));
    }
    owner->set_version_check(true);
    auto* clock = context.tools.clock;
    owner->set_sleep_for_test([clock](std::chrono::milliseconds d) { clock->sleep(d); });
    return run_with_owner(context, transaction, identity, activation, request, *owner);
}

}  // namespace norvo_updater

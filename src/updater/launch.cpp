/*
 * Hands a prepared update request to the service manager as a one-shot job. `launch` reads the
 * request, binds it to its journal, checks paths, state and helper, then picks systemd or launchd
 * by the journal's target platform. Both branches plan the job and build its launch record first,
 * publish the record under the reconcile lock, release the lock and then start the job. A failed
 * start leaves the record in place, so that `cleanup` can find what was registered.
 */
#include "updater/launch.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "lifecycle/launchd_job.hpp"
#include "platform/sys.hpp"
#include "update/helper_paths.hpp"
#include "updater/commands.hpp"
#include "updater/journal_checks.hpp"
#include "updater/reconcile_lock.hpp"
#include "updater/root_guard.hpp"

namespace norvo_updater {

namespace helper = norvo_update::helper;
using norvo_update::InstallationScope;
using norvo_update::OwnerKind;
using norvo_update::TransactionState;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> fail(std::string_view what, norvo_update::UpdateError const& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.message()));
}

// Fills the record that ties a request to the native job started for it. `owner_id` is the launchd
// label or the systemd unit name, and `declaration` is empty for systemd, which has no plist.
std::expected<helper::HelperLaunchRecord, std::string> launch_record(
    helper::HelperRequest const& request, OwnerKind kind, InstallationScope scope,
    std::string owner_id, std::optional<std::filesystem::path> declaration,
    updater_launch::HelperLaunchSpec const& spec) {
    helper::HelperLaunchRecord record;
    record.request_id = request.request_id;
    record.transaction_id = request.transaction_id;
    record.owner_kind = kind;
    record.owner_scope = scope;
    record.owner_id = std::move(owner_id);
    record.declaration_path = std::move(declaration);
    record.stdout_path = spec.stdout_path;
    record.stderr_path = spec.stderr_path;
    // A clock failure stops the launch, so no record is built with a made-up time.
    auto now = unix_now();
    if (!now) {
        return std::unexpected(norvo_update::UpdateError::helper(now.error()).message());
    }
    record.launched_at_unix = *now;
    // The finished record is checked against its request here, before the callers take the lock or
    // write a file.
    if (auto ok = record.validate_against_request(request); !ok) {
        return std::unexpected(ok.error().message());
    }
    return record;
}

}  // namespace

// Transaction "t1" gives "example.norvo.update.t1". The label depends on the transaction id alone,
// so the same transaction maps to the same job name each time.
std::string launchd_label_for(std::string_view transaction_id) {
    return fmt::format("example.norvo.update.{}", transaction_id);
}

// Folder "/r" and transaction "t1" give "/r/.t1-updater.plist", next to the request file.
std::filesystem::path declaration_path_for(std::filesystem::path const& folder,
                                           std::string_view transaction_id) {
    return folder / fmt::format(".{}-updater.plist", transaction_id);
}

Outcome launch(Context& context, Launch const& command) {
    helper::HelperRequestStore store(command.request, *context.fs);
    auto request = store.read();
    if (!request) {
        return fail("read helper request", request.error());
    }
    auto journal = journal_store(context, request->journal_path).load();
    if (!journal) {
        return fail("read update journal", journal.error());
    }
    // From here on the request and the journal are known to describe the same transaction, so the
    // code below mixes fields of both.
    if (auto ok = request->validate_against_journal(*journal); !ok) {
        return fail("bind helper request to journal", ok.error());
    }
    // Runs once both documents are read, since the guard looks at the paths they name as well as
    // at the request's own path.
    RootGuard guard(context.as_root);
    if (auto ok = guard.request_paths(command.request, *request, *journal); !ok) {
        return fail(fmt::format("refuse helper files as root: {}", ok.error()));
    }
    auto done = store.result_exists(request->request_id);
    if (!done) {
        return fail("check helper result", done.error());
    }
    // A stored result means the request has already run to its end; starting it again would repeat
    // a finished update.
    if (*done) {
        return fail("helper result already exists; refusing to launch a completed request");
    }
    // This is the one state a launch accepts: earlier states have no checked staging yet, and
    // later ones belong to a run that has begun.
    if (journal->state != TransactionState::staged_health_checked) {
        return fail(fmt::format("helper launch requires staged_health_checked, got {}",
                                norvo_update::state_name(journal->state)));
    }
    if (!journal->context) {
        return fail("update journal has no launch context");
    }
    auto const& journal_context = *journal->context;
    if (!journal_context.installation) {
        return fail("update journal has no installation snapshot");
    }
    // The owner's scope and kind are taken from the journal's snapshot, not from the request, and
    // decide below which manager and domain are used.
    auto identity = journal_context.installation->identity(journal_context);
    if (!identity) {
        return fail("reconstruct installation identity", identity.error());
    }
    auto helper_path = helper_from_journal(*journal);
    if (!helper_path) {
        return fail("resolve updater helper from journal", helper_path.error());
    }
    // `helper_from_journal` applied the path rules against the journal's target; this second check
    // uses the program the request expects.
    if (auto ok = helper::HelperLocator::validate(*helper_path, request->expected_program); !ok) {
        return fail("validate installed updater helper", ok.error());
    }
    // A bare file name such as "request.json" has an empty parent path. It is refused, because the
    // logs and the plist are placed in that folder.
    auto const folder = command.request.parent_path();
    if (folder.empty()) {
        return fail("helper request path has no parent directory");
    }
    // The transaction id in the log names keeps the output of different updates in one folder
    // apart: "t1" writes ".t1-updater.out.log" and ".t1-updater.err.log".
    updater_launch::HelperLaunchSpec spec{
        .helper = *helper_path,
        .request = command.request,
        .stdout_path = folder / fmt::format(".{}-updater.out.log", request->transaction_id),
        .stderr_path = folder / fmt::format(".{}-updater.err.log", request->transaction_id),
    };
    // Every platform other than "linux" goes on to `launch_macos`, which refuses anything but
    // "macos".
    if (journal_context.target_platform == "linux") {
        return launch_systemd(context, identity->owner_scope, identity->owner_kind, *request, spec,
                              store);
    }
    return launch_macos(context, journal_context.target_platform, identity->owner_scope,
                        identity->owner_kind, *request, spec, folder, store);
}

Outcome launch_macos(Context& context, std::string const& target_platform, InstallationScope scope,
                     OwnerKind kind, helper::HelperRequest const& request,
                     updater_launch::HelperLaunchSpec const& spec,
                     std::filesystem::path const& folder, helper::HelperRequestStore const& store) {
    if (target_platform != "macos") {
        return fail("helper target platform is not macOS");
    }
    bool system_domain = false;
    mode_t mode = 0600;
    // Kind and scope must agree: an agent belongs to a user, a daemon to the system. A mixed pair,
    // such as a daemon with user scope, is refused before anything is written.
    if (kind == OwnerKind::launch_agent && scope == InstallationScope::user) {
        system_domain = false;
    } else if (kind == OwnerKind::launch_daemon && scope == InstallationScope::system) {
        system_domain = true;
        // A daemon's plist is readable by all users but writable by its owner alone; an agent's
        // plist stays private at 0600.
        mode = 0644;
    } else {
        return fail("helper journal has an invalid launchd owner identity");
    }
    auto const uid = system_domain ? 0U : current_uid();
    auto const label = launchd_label_for(request.transaction_id);
    auto const declaration = declaration_path_for(folder, request.transaction_id);
    // Planning touches the disk later, through `plan->plist`, so a plan or record that can't be
    // built leaves no file behind and needs no undo.
    auto plan = updater_launch::plan_launchd_one_shot(system_domain, uid, label, declaration, spec);
    if (!plan) {
        return fail(fmt::format("plan launchd one-shot helper: {}", plan.error()));
    }
    auto record = launch_record(request, kind, scope, label, declaration, spec);
    if (!record) {
        return fail(fmt::format("build launchd owner record: {}", record.error()));
    }
    {
        auto lock = acquire_reconcile_lock(request.reconcile_lock_path, request);
        if (!lock) {
            return std::unexpected(lock.error());
        }
        // The plist goes first and the record second. If the record can't be published, the plist
        // is removed again, so no declaration stays behind without a record that names it.
        if (auto ok = write_private_atomic(declaration, plan->plist, mode); !ok) {
            return ok;
        }
        if (auto ok = store.publish_launch_record(*record); !ok) {
            (void)norvo_platform::sys::unlink(declaration);
            return fail("publish launchd owner record", ok.error());
        }
        // The lock ends here: the job starts at once and its run takes the same lock, which a
        // bootstrap retried for seconds would still hold.
    }
    norvo_lifecycle::launchd::SystemLaunchd launchd(context.tools);
    // By now the plist and the record are both on disk. They are kept on failure, because a
    // bootstrap that reports an error may still have registered the job.
    if (auto ok = launchd.execute(plan->bootstrap_args); !ok) {
        return fail(fmt::format(
            "bootstrap launchd one-shot helper: {}; native owner record retained for cleanup",
            ok.error()));
    }
    *context.out << fmt::format(
                        "launched request={} transaction={} manager=launchd label={} plist={}\n",
                        request.request_id, request.transaction_id, label, display(declaration))
                 << std::flush;
    return {};
}

Outcome launch_systemd(Context& context, InstallationScope scope, OwnerKind kind,
                       helper::HelperRequest const& request,
                       updater_launch::HelperLaunchSpec const& spec,
                       helper::HelperRequestStore const& store) {
    if (kind != OwnerKind::systemd) {
        return fail("helper journal has an invalid systemd owner identity");
    }
    auto const manager_scope = scope == InstallationScope::user
                                   ? norvo_lifecycle::platform::ServiceScope::user
                                   : norvo_lifecycle::platform::ServiceScope::system;
    // The unit name doubles as the record's owner id, so the job can later be found from the
    // record.
    auto const unit = updater_launch::systemd_unit_for(request.transaction_id);
    auto args = updater_launch::systemd_run_args(manager_scope, unit, spec);
    if (!args) {
        return fail(fmt::format("plan systemd one-shot helper: {}", args.error()));
    }
    // The unit is transient and described by the command's arguments, so there is no declaration
    // file to record.
    auto record = launch_record(request, kind, scope, unit, std::nullopt, spec);
    if (!record) {
        return fail(fmt::format("build systemd owner record: {}", record.error()));
    }
    {
        auto lock = acquire_reconcile_lock(request.reconcile_lock_path, request);
        if (!lock) {
            return std::unexpected(lock.error());
        }
        // Published before the start, so that a helper that starts always has its record; a
        // start that fails keeps it for `cleanup`.
        if (auto ok = store.publish_launch_record(*record); !ok) {
            return fail("publish systemd owner record", ok.error());
        }
    }
    auto ran = norvo_lifecycle::run_tool(context.systemd_run, *args, *context.tools.clock);
    std::optional<std::string> failure;
    // Two failures are told apart: the tool could not be run at all, or it ran and reported an
    // error. Both end in the same message below, with the record kept.
    if (!ran) {
        failure = fmt::format("systemd-run could not run: {}", ran.error().message());
    } else if (!ran->succeeded()) {
        // The tool's error output is raw bytes, so it is trimmed and made valid UTF-8 before it
        // goes into the message.
        auto reason = norvo_base::utf8::lossy(norvo_base::trim_space(ran->err));
        failure = fmt::format("systemd-run failed with status {}: {}", ran->exit_code, reason);
    }
    if (failure) {
        return fail(fmt::format(
            "start systemd one-shot helper: {}; native owner record retained for cleanup",
            *failure));
    }
    *context.out << fmt::format(
                        "launched request={} transaction={} manager=systemd label={} plist=none\n",
                        request.request_id, request.transaction_id, unit)
                 << std::flush;
    return {};
}

}  // namespace norvo_updater

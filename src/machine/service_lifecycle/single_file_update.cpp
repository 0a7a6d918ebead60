/*
 * Takes a local release document and artifact through checks, staging and activation, moving a
 * journal forward stage by stage so that an interrupted run can be told from a finished one.
 * update_macos_single_file drives the sequence, and a run with neither apply nor a helper request
 * ends before the lock is taken. Under the reconcile lock the new program is staged, run once, and
 * then either activated in this process through the launchd owner or described in a helper
 * request. In the helper case the lock is given up before the launch, and the result is polled
 * from the request store. Errors travel as text, and the first one ends the run.
 */
#include "machine/service_lifecycle/single_file_update.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "lifecycle/instance_lock.hpp"
#include "lifecycle/launchd_job.hpp"
#include "lifecycle/reconcile.hpp"
#include "lifecycle/reconcile_lock.hpp"
#include "machine/service_lifecycle/macos_service.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "platform/sys_capture.hpp"
#include "update-macos/launchd_update_owner.hpp"
#include "update/activation.hpp"
#include "update/digest.hpp"
#include "update/health_check.hpp"
#include "update/helper_paths.hpp"
#include "update/journal_store.hpp"
#include "update/staging.hpp"
#include "update/transaction.hpp"

namespace norvo_machine::service_lifecycle {

namespace {

namespace launchd = norvo_lifecycle::launchd;
namespace helper = norvo_update::helper;
using norvo_update::TransactionState;
using S = TransactionState;
using Result = std::expected<int, std::string>;

// Shared by the launcher and by the early argument check in the update, so both refuse the same
// values: 0 and 4 fail, 1 to 3 pass.
constexpr int highest_launch_attempts = 3;
constexpr auto launch_pause = std::chrono::milliseconds{200};
constexpr auto result_poll = std::chrono::milliseconds{100};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The context is a format string whose {} takes the error's message, as in "read helper result:
// {}". It is parsed at run time, so a malformed context throws when the error happens instead of
// failing to compile.
std::unexpected<std::string> fail(std::string_view context, norvo_update::UpdateError const& e) {
    return std::unexpected(fmt::vformat(context, fmt::make_format_args(e.message())));
}

// The empty test has to come first, because front() on an empty string is undefined.
bool is_absolute_path(std::filesystem::path const& path) {
    return !path.empty() && path.native().front() == '/';
}

// Compares whole path components, not text: /opt/app does not contain /opt/app2/bin, because app2
// differs from app. Normalizing first folds "..", so /opt/app/../x/bin is compared as /opt/x/bin
// and refused. The comparison is lexical and looks at nothing on disk. A path counts as inside
// itself.
bool inside(std::filesystem::path const& root, std::filesystem::path const& inner) {
    auto r = root.lexically_normal();
    auto i = inner.lexically_normal();
    auto ii = i.begin();
    for (auto const& part : r) {
        // A root written with a trailing slash, such as /opt/app/, ends in an empty component.
        // Without the skip it would be compared with the next real part of the inner path and
        // never match.
        if (part.empty()) {
            continue;
        }
        if (ii == i.end() || *ii != part) {
            return false;
        }
        ++ii;
    }
    return true;
}

// Binds notarization evidence to the selected target. Digest, length and URL have to agree as well
// as the version, so an entry for another file of the same release does not count.
bool same_target(norvo_update::ArtifactTarget const& a, norvo_update::ArtifactTarget const& b) {
    return a.component == b.component && a.platform == b.platform &&
           a.architecture == b.architecture && a.format == b.format && a.version == b.version &&
           a.url == b.url && a.sha256 == b.sha256 && a.length == b.length;
}

std::string_view outcome_name(helper::HelperOutcome outcome) {
    switch (outcome) {
        case helper::HelperOutcome::succeeded:
            return "Succeeded";
        case helper::HelperOutcome::failed:
            return "Failed";
        // Leaves the switch for the final return, so the function returns a name on every path. A
        // default label instead would silence the compiler's warning when an outcome is added.
        case helper::HelperOutcome::needs_manual_recovery:
            break;
    }
    return "NeedsManualRecovery";
}

// An update begins by replacing the journal, so one that another update has not finished must
// stay: its journal may be the only record of where the program's backup is.
std::expected<void, std::string> refuse_unfinished_journal(std::filesystem::path const& path) {
    auto st = norvo_platform::sys::lstat(path);
    // Only ENOENT means that there is no journal. After any other lstat error load() is still
    // tried, and its failure becomes the refusal. A dangling link counts as present, since lstat
    // does not follow it.
    if (!st && st.error().code == ENOENT) {
        return {};
    }
    auto journal = norvo_update::JournalStore(path).load();
    if (!journal) {
        return fail(
            fmt::format("{}: {}; nothing was changed: mend or remove the file, then try again",
                        path.string(), journal.error().message()));
    }
    // The range test relies on the states being declared in the order of the update's steps; a
    // state added between these two becomes protected by its position alone. A journal left at
    // staged passes and may be replaced, one at activation_complete is refused. The failed state
    // is named separately because the range is not meant to cover it.
    auto const state = journal->state;
    if ((state >= S::activation_started && state <= S::post_restart_health_checked) ||
        state == S::failed) {
        return fail(fmt::format("{} holds an unfinished update in state {}: recover it first",
                                path.string(), norvo_update::state_name(state)));
    }
    return {};
}

// Runs the program with --version and judges both of its outputs. Without an expected version any
// non-empty text will do, with one the text has to contain it. The context words an error of the
// run itself, the subject names the program when its output is refused.
std::expected<std::string, std::string> version_of(std::filesystem::path const& program,
                                                   std::optional<std::string_view> expected,
                                                   std::string_view subject,
                                                   std::string_view context) {
    auto checked = norvo_update::run_staged_health_check(
        program, norvo_update::HealthCheckSpec::make({"--version"}));
    if (!checked) {
        return fail(context, checked.error());
    }
    return reported_version(checked->stdout_bytes, checked->stderr_bytes, expected, subject);
}

}  // namespace

std::expected<std::string, std::string> reported_version(std::string_view out, std::string_view err,
                                                         std::optional<std::string_view> expected,
                                                         std::string_view subject) {
    // The newline keeps the end of stdout and the start of stderr from forming a version that
    // neither printed: "1.2" followed by "0 warnings" would otherwise contain 1.20. Trimming
    // removes it again when one side is empty, and a program silent on both sides leaves an empty
    // text.
    auto joined = norvo_base::utf8::lossy(out) + "\n" + norvo_base::utf8::lossy(err);
    auto text = std::string(norvo_base::trim_space(joined));
    if (text.empty()) {
        return fail(fmt::format("{} did not report a version on stdout or stderr", subject));
    }
    // A substring test, because programs print more than the bare number: "norvo 1.2.3" satisfies
    // an expected 1.2.3. The caller gets the whole trimmed text back, not just the matching part.
    if (expected && text.find(*expected) == std::string::npos) {
        return fail(fmt::format("{} reported {}, which does not contain expected version {}",
                                subject, norvo_base::quoted(text), norvo_base::quoted(*expected)));
    }
    return text;
}

std::expected<int, std::string> launch_external_helper_with_retry(
    std::filesystem::path const& updater, std::filesystem::path const& request,
    helper::HelperRequestStore const& store, std::string_view request_id, int attempts,
    SingleFileRun& run) {
    // The loop below has no end condition of its own; this range and the test of n against
    // attempts bound it. With attempts at 3, failed runs 1 and 2 pause and repeat, and failed run
    // 3 returns its error.
    if (attempts < 1 || attempts > highest_launch_attempts) {
        return fail(
            fmt::format("--launch-attempts must be between 1 and {}", highest_launch_attempts));
    }
    for (int n = 1;; ++n) {
        // Puts out the text written so far before the child runs, so that it cannot appear after
        // something the child prints to the same terminal.
        run.out.flush();
        run.err.flush();
        auto ran = norvo_platform::sys::run_attached(updater, {"launch", request.native()});
        // No exit status came back at all, so this ends the loop at once. Only a child that ran
        // and reported failure is a candidate for another attempt.
        if (!ran) {
            return fail(fmt::format("launch external updater {}: {}", updater.string(),
                                    norvo_platform::os_error_text(ran.error().code)));
        }
        if (ran->succeeded()) {
            return n;
        }
        auto failure =
            ran->signal != 0
                ? std::string("external updater launch failed with terminated by signal")
                : fmt::format("external updater launch failed with status {}", ran->exit_code);
        // A failed exit does not tell whether the helper had already taken the request, so the
        // launch record decides. Launching again after it was published could put two helpers on
        // one request. A store that cannot answer is treated the same way: no retry.
        auto published = store.launch_record_exists(request_id);
        if (!published) {
            return fail(fmt::format(
                "external updater launch failed on attempt {}, and native owner record could not "
                "be inspected: {}; inspection error: {}",
                n, failure, published.error().message()));
        }
        if (*published) {
            return fail(fmt::format(
                "external updater launch failed on attempt {} after native owner record was "
                "published; refusing retry: {}",
                n, failure));
        }
        // Tested after the launch record, so that even the last attempt reports a published record
        // and not just a plain launch failure.
        if (n >= attempts) {
            return fail(std::move(failure));
        }
        run.err << fmt::format(
            "external updater launch attempt {} failed before native handoff; retrying\n", n);
        run.context.tools.clock->sleep(launch_pause);
    }
}

std::expected<helper::HelperResult, std::string> wait_for_helper_result(
    helper::HelperRequestStore const& store, std::string_view request_id, std::uint64_t seconds,
    norvo_lifecycle::Clock& clock) {
    if (seconds == 0) {
        return fail("--wait-timeout-seconds must be greater than zero");
    }
    auto const start = clock.now();
    auto const left = std::chrono::steady_clock::time_point::max() - start;
    // Tests the room left before the clock's largest value, because adding first could overflow.
    // The cap at INT64_MAX matters for huge arguments: 2^63 cast directly to a signed number would
    // turn negative, pass this comparison and break the deadline.
    if (std::chrono::duration_cast<std::chrono::seconds>(left).count() <
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT64_MAX))) {
        return fail("helper wait timeout is too large");
    }
    auto const deadline = start + std::chrono::seconds{seconds};
    for (;;) {
        // The store is read before the deadline is tested, so there is at least one look, and a
        // result that arrives during the last sleep is still taken instead of being reported as a
        // timeout.
        auto exists = store.result_exists(request_id);
        if (!exists) {
            return fail("check helper result: {}", exists.error());
        }
        if (*exists) {
            auto result = store.read_result(request_id);
            if (!result) {
                return fail("read helper result: {}", result.error());
            }
            auto const diagnostic = result->error.value_or("no diagnostic");
            switch (result->outcome) {
                // Only success goes back as a value. The other two outcomes become errors carrying
                // the helper's diagnostic, so a caller holding a result knows that the update went
                // through.
                case helper::HelperOutcome::succeeded:
                    return std::move(*result);
                case helper::HelperOutcome::failed:
                    return fail(fmt::format("external updater failed: {}", diagnostic));
                case helper::HelperOutcome::needs_manual_recovery:
                    return fail(
                        fmt::format("external updater requires manual recovery: {}", diagnostic));
            }
        }
        if (clock.now() >= deadline) {
            return fail(fmt::format("timed out after {}s waiting for helper result {}", seconds,
                                    request_id));
        }
        clock.sleep(result_poll);
    }
}

// Applying here and handing over share all steps up to the recorded activation plan. If both are
// asked for, the helper request wins, because its branch comes first and returns on every path.
std::expected<int, std::string> update_macos_single_file(
    norvo_platform::Facts const& facts, std::filesystem::path const& journal_path,
    cli::ServiceCommand::UpdateMacosSingleFile const& o, SingleFileRun& run) {
    // Checks of the arguments and the release.
    if (o.component != "daemon") {
        return fail(
            "single-file macOS updates support only `daemon`; GUI updates must replace a complete "
            "app bundle");
    }
    if (!is_absolute_path(o.root) || !is_absolute_path(o.program) || !is_absolute_path(o.plist)) {
        return fail("root, program, and plist paths must be absolute");
    }
    // Needs the absolute paths established just above, since a relative path compared by
    // components says nothing about where the program lies.
    if (!inside(o.root, o.program)) {
        return fail("program must be inside the supplied installation root");
    }
    // Runs that may change the installation face two more demands, the guard on the program and
    // the notarization evidence. A run that only verifies skips both.
    bool const mutating = o.apply || o.helper_request || o.launch_helper;
    if (mutating) {
        if (auto refusal = run.self.guard_single_file(o.program)) {
            return fail(*refusal);
        }
    }
    // Read without waiting on what is there: a FIFO or a device is refused on its descriptor.
    auto bytes = norvo_platform::read_regular_file(o.manifest);
    // Two kinds of failure are folded into one message: a read error keeps its own reason, and a
    // read that gave no content object is reported as ENOENT. An existing but empty document is
    // not caught here and goes on to acceptance.
    if (!bytes || !*bytes) {
        auto const why = !bytes ? bytes.error() : norvo_platform::ReadError{o.manifest, ENOENT};
        return fail(fmt::format("read release document {}", why.message()));
    }
    // The default applies whatever the host is. The same value then selects the target, filters
    // the evidence and goes into the identity, so these cannot disagree.
    auto const architecture = o.architecture.value_or("x86_64");
    auto accepted = run.self.accept_with(facts.dirs.config, **bytes, "macos", architecture, false);
    if (!accepted) {
        return fail(std::move(accepted).error());
    }
    auto const& release = accepted->release;
    auto const target = release.target(accepted->machine);
    if (target.format != "single-file") {
        return fail(fmt::format(
            "selected target format `{}` is not the external single-file format", target.format));
    }
    if (mutating) {
        bool evidence = false;
        // The target alone does not show notarization, so the flags are taken from the artifact
        // entries of the accepted release. An entry counts only if it is marked both notarized and
        // update and yields exactly the selected target.
        for (auto const& a : release.artifacts) {
            if (a.component == "machine" && a.platform == "macos" &&
                a.architecture == architecture && a.notarized && a.update &&
                same_target(release.target(a), target)) {
                evidence = true;
            }
        }
        if (!evidence) {
            return fail("macOS update payload lacks notarization evidence");
        }
    }
    // Done before the lock and the journal, so an artifact that does not match ends the run with
    // no transaction begun.
    auto verified = norvo_update::verify_artifact(o.artifact, target);
    if (!verified) {
        return fail("artifact verification: {}", verified.error());
    }

    // Policy and identity.
    auto effective = effective_policy(facts.dirs.config, o.request);
    if (!effective) {
        return fail(std::move(effective).error());
    }
    auto resolution = config::resolve_service(effective->config.service, run.context.profile);
    if (resolution.state != config::ServiceManagerState::selected) {
        return fail(fmt::format("service manager selection blocked: {}",
                                config::display_name(resolution.state)));
    }
    if (resolution.selected_manager != config::ServiceManagerKind::launchd) {
        // This update drives launchd; a platform that selects another manager cannot have it.
        return fail(fmt::format("service manager selection blocked: {}",
                                config::display_name(config::ServiceManagerState::mismatch)));
    }
    bool const system = effective->config.service.scope == config::ServiceScope::system;
    // The system scope is only the starting value. A user installation lives in the launchd GUI
    // domain of one user and therefore cannot go on without a user id.
    auto scope = launchd::LaunchdScope::system();
    if (!system) {
        if (!facts.uid) {
            return fail("no user id on this system");
        }
        scope = launchd::LaunchdScope::gui(*facts.uid);
    }
    // One identity serves the helper lookup, the journal context and the activation, so all three
    // speak of the same installation. The label is used twice: x gives the owner id x and the
    // installation id macos-x.
    norvo_update::InstallationIdentity identity{
        .installation_id = "macos-" + o.label,
        .product = release.product,
        .component = "machine",
        .owner_id = o.label,
        .root = o.root,
        .artifact_format = target.format,
        .channel = release.channel,
        .architecture = architecture,
        .owner_kind =
            system ? norvo_update::OwnerKind::launch_daemon : norvo_update::OwnerKind::launch_agent,
        .owner_scope = system ? norvo_update::InstallationScope::system
                              : norvo_update::InstallationScope::user};
    if (auto ok = identity.validate(); !ok) {
        return fail("installation identity: {}", ok.error());
    }
    // The updater is started only near the end, but its path is judged here, before a journal
    // exists. The two numeric checks that follow repeat those of the called functions for the same
    // reason: there a refusal would come after the request was published and the lock given up.
    if (o.launch_helper) {
        if (!o.updater_path) {
            return fail("--launch-helper requires --updater-path");
        }
        auto located = helper::HelperLocator::resolve(identity, o.program, *o.updater_path);
        if (!located) {
            return fail("updater helper path: {}", located.error());
        }
        if (auto ok = helper::HelperLocator::validate(*o.updater_path, o.program); !ok) {
            return fail("updater helper validation: {}", ok.error());
        }
    }
    if (o.wait_helper && o.wait_timeout_seconds == 0) {
        return fail("--wait-timeout-seconds must be greater than zero");
    }
    if (o.launch_helper && (o.launch_attempts < 1 || o.launch_attempts > highest_launch_attempts)) {
        return fail(
            fmt::format("--launch-attempts must be between 1 and {}", highest_launch_attempts));
    }
    if (!o.apply && !o.helper_request) {
        run.out << fmt::format(
            "verified target={} version={} bytes={} sha256={} scope={} live={} "
            "journal={}\n",
            target.component, target.version, verified->length, verified->digest,
            scope.debug_text(), o.program.string(), journal_path.string());
        return 0;
    }

    // Preparation under the update lock.
    auto lock_path = norvo_lifecycle::service_reconcile_lock_path(facts, o.component);
    if (!lock_path) {
        return fail(std::move(lock_path).error());
    }
    // A single try without waiting: if another process holds the lock, the run ends with an error.
    // Startup recovery derives its lock for the same component, so it defers while this update is
    // at work.
    auto lock = norvo_lifecycle::InstanceLock::try_acquire(
        *lock_path, norvo_lifecycle::LockMetadata{
                        .component = "update:" + o.component,
                        .pid = static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
                        .config_dir = facts.dirs.config,
                        .profile = "production"});
    if (!lock) {
        return fail(fmt::format("cannot acquire update lock: {}", lock.error().message()));
    }
    // Held in an optional so that the helper branch can release it early. On every other path it
    // lasts until the function returns.
    std::optional<norvo_lifecycle::InstanceLock> held(std::move(*lock));
    // Asked a second time because the first answer was given without the lock, and another update
    // may have changed the installation since. The journal check below needs the lock for the same
    // reason.
    if (auto refusal = run.self.guard_single_file(o.program)) {
        return fail(*refusal);
    }
    if (auto ok = refuse_unfinished_journal(journal_path); !ok) {
        return fail(std::move(ok).error());
    }
    // Recorded only after the artifact, the identity, the lock and the old journal have passed, so
    // a run refused by one of those does not record its metadata version. A failure further down
    // does not take the record back.
    if (auto ok = run.self.record_accepted(facts.dirs.config, release.metadata_version); !ok) {
        return fail(std::move(ok).error());
    }
    auto old_version =
        version_of(o.program, std::nullopt, "current binary", "current health check: {}");
    if (!old_version) {
        return fail(std::move(old_version).error());
    }

    // Each later call consumes the context and returns a new one or an error. The tests in between
    // let the first error fall through to the single check at the end. The lock path stored here
    // is the one that startup recovery compares with the lock it holds.
    auto context = norvo_update::UpdateJournalContext::for_target(
        norvo_update::sha256_hex(**bytes), accepted->key_id, target, identity, o.transaction_id);
    if (context) {
        context = norvo_update::UpdateJournalContext::with_reconcile_lock_path(std::move(*context),
                                                                               *lock_path);
    }
    if (context) {
        context = norvo_update::UpdateJournalContext::with_owner_descriptor_path(
            std::move(*context), o.plist);
    }
    if (context && o.updater_path) {
        context = norvo_update::UpdateJournalContext::with_updater_path(std::move(*context),
                                                                        *o.updater_path);
    }
    if (!context) {
        return fail(context.error().message());
    }
    auto journal = norvo_update::UpdateJournal::with_context(
        norvo_update::UpdateJournal::make(o.transaction_id, "machine", *old_version,
                                          target.version),
        std::move(*context));
    if (!journal) {
        return fail(journal.error().message());
    }
    // Returns after this point leave the journal where it stands and undo nothing here. If it
    // stopped before activation, the next daemon start can mark it as rolled back.
    auto transaction = norvo_update::UpdateTransaction::begin(
        norvo_update::JournalStore(journal_path), std::move(*journal));
    if (!transaction) {
        return fail(transaction.error().message());
    }
    auto step = [&](norvo_update::UpdateResult<void> r) -> std::expected<void, std::string> {
        if (!r) {
            return fail(r.error().message());
        }
        return {};
    };
    if (auto ok = step(transaction->advance(S::metadata_verified)); !ok) {
        return fail(ok.error());
    }
    if (auto ok = step(transaction->advance(S::downloading)); !ok) {
        return fail(ok.error());
    }
    auto artifact = norvo_platform::open_regular_file(o.artifact);
    if (!artifact || !*artifact) {
        auto const why =
            !artifact ? artifact.error() : norvo_platform::ReadError{o.artifact, ENOENT};
        return fail(fmt::format("open local artifact {}", why.message()));
    }
    // The reader gets a bare descriptor, so the opened artifact has to stay alive until staging
    // has finished.
    norvo_update::FdReader reader((*artifact)->fd.get());
    auto staged = norvo_update::ArtifactStager(norvo_update::StagingLayout{o.root})
                      .stage_reader_for_transaction(target, o.transaction_id, reader);
    if (!staged) {
        return fail(staged.error().message());
    }
    // Both states are entered only after the stager has returned a file, and in this order, so the
    // journal does not claim a staged file that was never produced.
    for (auto s : {S::artifact_verified, S::staged}) {
        if (auto ok = step(transaction->advance(s)); !ok) {
            return fail(ok.error());
        }
    }
    if (auto ok = step(transaction->record_staged_artifact(*staged)); !ok) {
        return fail(ok.error());
    }
    // Runs the staged copy, not the source file, and demands the target version: with target
    // 2.1.0, a copy that prints "norvo 2.0.9" ends the update while the live program is still in
    // place.
    if (auto v =
            version_of(staged->path, target.version, "staged artifact", "staged health check: {}");
        !v) {
        return fail(std::move(v).error());
    }
    if (auto ok = step(transaction->advance(S::staged_health_checked)); !ok) {
        return fail(ok.error());
    }
    // The transaction id in the backup name keeps backups of different transactions apart. The
    // plan is recorded before anything acts on it, so the place of the backup is known even if
    // activation is cut off.
    norvo_update::SingleFileActivation activation(
        o.program, norvo_update::with_extension(o.program, "old-" + o.transaction_id),
        o.transaction_id);
    if (auto ok = step(transaction->record_activation_plan(activation)); !ok) {
        return fail(ok.error());
    }

    if (o.helper_request) {
        helper::HelperRequestStore store(*o.helper_request);
        // The request, the launch record and the result are all looked up under this id;
        // transaction t7 gives t7-apply.
        auto const request_id = o.transaction_id + "-apply";
        auto published =
            transaction->publish_helper_request(store, request_id, activation, *lock_path);
        if (!published) {
            return fail("publish updater handoff: {}", published.error());
        }
        run.out << fmt::format(
            "handoff component=machine version={} request={} journal={} helper_request={}\n",
            target.version, request_id, journal_path.string(), o.helper_request->string());
        if (!o.launch_helper) {
            return 0;
        }
        // The helper takes this same lock by its path.
        held.reset();
        auto attempt = launch_external_helper_with_retry(*o.updater_path, *o.helper_request, store,
                                                         request_id, o.launch_attempts, run);
        if (!attempt) {
            return fail(std::move(attempt).error());
        }
        run.out << fmt::format("launched component=machine request={} updater={} attempts={}\n",
                               request_id, o.updater_path->string(), *attempt);
        if (!o.wait_helper) {
            return 0;
        }
        auto result = wait_for_helper_result(store, request_id, o.wait_timeout_seconds,
                                             *run.context.tools.clock);
        if (!result) {
            return fail(std::move(result).error());
        }
        run.out << fmt::format(
            "helper-result request={} outcome={} state={}\n", result->request_id,
            outcome_name(result->outcome),
            result->final_state
                ? fmt::format("Some({})", norvo_update::state_name(*result->final_state))
                : std::string("None"));
        return 0;
    }

    // The same object fills two roles of the owner. It is declared first and so outlives the
    // owner.
    launchd::SystemLaunchd system_launchd(run.context.tools);
    auto owner = norvo_update_macos::LaunchdUpdateOwner::make(system_launchd, system_launchd, scope,
                                                              o.label, o.plist, o.program);
    if (!owner) {
        return fail(fmt::format("launchd owner: {}", owner.error()));
    }
    owner->set_version_check(true);
    // Used in normal runs too, despite its name: the owner's pauses go through the run's clock.
    // The clock is captured by reference and belongs to the run's context, which outlives the
    // owner.
    owner->set_sleep_for_test(
        [&clock = *run.context.tools.clock](std::chrono::milliseconds d) { clock.sleep(d); });
    // The lock is still held here, so a daemon that starts during activation finds it busy and
    // leaves the journal alone.
    auto result = transaction->apply_single_file_with_owner(activation, identity, *staged, *owner);
    if (!result) {
        return fail("update transaction: {}", result.error());
    }
    run.out << fmt::format("updated component=machine version={} live={} backup={}\n",
                           target.version, result->live_path.string(),
                           result->backup_path ? result->backup_path->string() : "none");
    return 0;
}

}  // namespace norvo_machine::service_lifecycle

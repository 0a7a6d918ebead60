#include "updater/cleanup.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "lifecycle/launchd_job.hpp"
#include "lifecycle/launchd_proof.hpp"
#include "lifecycle/launchd_reconcile.hpp"
#include "lifecycle/systemd_unit.hpp"
#include "platform/sys.hpp"
#include "update/generation.hpp"
#include "update/transaction.hpp"
#include "updater/commands.hpp"
#include "updater/reconcile_lock.hpp"
#include "updater/root_guard.hpp"

namespace norvo_updater {

namespace helper = norvo_update::helper;
namespace launchd = norvo_lifecycle::launchd;
namespace systemd = norvo_lifecycle::systemd;
using norvo_update::InstallationScope;
using norvo_update::OwnerKind;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> fail(std::string_view what, norvo_update::UpdateError const& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.message()));
}

bool pre_activation(helper::HelperRequest const& request, norvo_update::UpdateJournal const& j) {
    return request.action == helper::HelperAction::apply &&
           j.state == norvo_update::TransactionState::staged_health_checked;
}

// The claim, the claimed request and their agreement.
struct Claimed {
    helper::HelperClaim claim;
    helper::HelperRequest request;
};

std::expected<Claimed, std::string> read_claimed(helper::HelperRequestStore const& store,
                                                 std::string const& request_id) {
    auto claim = store.read_claim(request_id);
    if (!claim) {
        return fail("read helper claim", claim.error());
    }
    auto request = store.read_claimed(request_id);
    if (!request) {
        return fail("read claimed helper request", request.error());
    }
    if (claim->request_id != request->request_id ||
        claim->transaction_id != request->transaction_id) {
        return fail("helper claim metadata does not match the claimed request");
    }
    return Claimed{std::move(*claim), std::move(*request)};
}

// The journal at the request's path, bound to it, and the root checks of what it names.
std::expected<norvo_update::UpdateJournal, std::string> bound_journal(
    Context const& context, helper::HelperRequestStore const& store,
    helper::HelperRequest const& request) {
    auto transaction =
        norvo_update::UpdateTransaction::resume(journal_store(context, request.journal_path));
    if (!transaction) {
        return fail("read update journal", transaction.error());
    }
    if (auto ok = request.validate_against_journal(transaction->journal()); !ok) {
        return fail("bind helper request to journal", ok.error());
    }
    auto claimed_path = store.claimed_path(request.request_id);
    if (!claimed_path) {
        return fail("resolve claimed helper request path", claimed_path.error());
    }
    RootGuard guard(context.as_root);
    if (auto ok = guard.request_paths(*claimed_path, request, transaction->journal()); !ok) {
        return fail(fmt::format("refuse helper files as root: {}", ok.error()));
    }
    return transaction->journal();
}

}  // namespace

Outcome cleanup(Context& context, Cleanup const& command) {
    helper::HelperRequestStore store(command.request, *context.fs);
    auto exists = store.launch_record_exists(command.request_id);
    if (!exists) {
        return fail("check helper launch record", exists.error());
    }
    if (!*exists) {
        return fail(
            fmt::format("no native owner launch record exists for request {}", command.request_id));
    }
    auto claimed = read_claimed(store, command.request_id);
    if (!claimed) {
        return std::unexpected(claimed.error());
    }
    auto alive = process_is_alive(claimed->claim.claimer_pid);
    if (!alive) {
        return std::unexpected(alive.error());
    }
    if (*alive) {
        return fail(fmt::format(
            "helper claimer pid {} is still alive; refusing to clean a live native owner",
            claimed->claim.claimer_pid));
    }
    auto record = store.read_launch_record(command.request_id);
    if (!record) {
        return fail("read helper launch record", record.error());
    }
    auto journal = bound_journal(context, store, claimed->request);
    if (!journal) {
        return std::unexpected(journal.error());
    }
    if (!pre_activation(claimed->request, *journal)) {
        return fail(fmt::format(
            "stale native owner is not safe to clean: action={} state={}; activation may have "
            "started",
            action_name(claimed->request.action), norvo_update::state_name(journal->state)));
    }
    auto claimed_path = store.claimed_path(command.request_id);
    if (!claimed_path) {
        return fail("resolve claimed helper request path", claimed_path.error());
    }
    if (auto ok = cleanup_launch(context, claimed->request, *claimed_path, *record, true); !ok) {
        return ok;
    }
    if (auto ok = store.discard_launch_record(command.request_id); !ok) {
        return fail("discard reconciled native owner record", ok.error());
    }
    *context.out << fmt::format("cleaned stale request={} transaction={} owner={}\n",
                                claimed->request.request_id, claimed->request.transaction_id,
                                record->owner_id)
                 << std::flush;
    return {};
}

Outcome requeue(Context& context, Requeue const& command) {
    if (command.stale_after_seconds == 0) {
        return fail("stale_after_seconds must be greater than zero");
    }
    helper::HelperRequestStore store(command.request, *context.fs);
    auto done = store.result_exists(command.request_id);
    if (!done) {
        return fail("check helper result", done.error());
    }
    if (*done) {
        return fail("helper result already exists; refusing to requeue the claim");
    }
    auto launched = store.launch_record_exists(command.request_id);
    if (!launched) {
        return fail("check helper launch record", launched.error());
    }
    if (*launched) {
        return fail(
            "native owner launch record exists; inspect or reconcile the manager before requeue");
    }
    auto claimed = read_claimed(store, command.request_id);
    if (!claimed) {
        return std::unexpected(claimed.error());
    }
    auto now = context.now();
    if (!now) {
        return std::unexpected(now.error());
    }
    auto const claimed_at = claimed->claim.claimed_at_unix;
    if (claimed_at > *now) {
        return fail("helper claim timestamp is in the future");
    }
    auto const age = *now - claimed_at;
    if (age < command.stale_after_seconds) {
        return fail(fmt::format("helper claim is only {}s old; refusing to requeue before {}s", age,
                                command.stale_after_seconds));
    }
    auto alive = process_is_alive(claimed->claim.claimer_pid);
    if (!alive) {
        return std::unexpected(alive.error());
    }
    if (*alive) {
        return fail(
            fmt::format("helper claimer pid {} is still alive; refusing to run a second helper",
                        claimed->claim.claimer_pid));
    }
    auto journal = bound_journal(context, store, claimed->request);
    if (!journal) {
        return std::unexpected(journal.error());
    }
    if (!pre_activation(claimed->request, *journal)) {
        return fail(fmt::format(
            "claim is not safe to requeue: action={} state={}; activation may have started",
            action_name(claimed->request.action), norvo_update::state_name(journal->state)));
    }
    auto lock = acquire_reconcile_lock(claimed->request.reconcile_lock_path, claimed->request);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto ok = store.requeue_claim(claimed->request); !ok) {
        return fail("requeue helper claim", ok.error());
    }
    *context.out << fmt::format("requeued request={} transaction={} age_seconds={}\n",
                                claimed->request.request_id, claimed->request.transaction_id, age)
                 << std::flush;
    return {};
}

Outcome cleanup_launch(Context& context, helper::HelperRequest const& request,
                       std::filesystem::path const& request_file,
                       helper::HelperLaunchRecord const& record, bool stale_cleanup) {
    if (record.owner_kind == OwnerKind::systemd) {
        return cleanup_systemd_launch(context, request, record, stale_cleanup);
    }
    return cleanup_macos_launch(context, request, request_file, record, stale_cleanup);
}

Outcome cleanup_macos_launch(Context& context, helper::HelperRequest const& request,
                             std::filesystem::path const& request_file,
                             helper::HelperLaunchRecord const& record, bool stale_cleanup) {
    auto const found = launchd_scope_of(record.owner_kind, record.owner_scope);
    if (!found) {
        return fail("launch record has an invalid launchd owner identity");
    }
    auto const scope = *found;
    if (!record.declaration_path) {
        return fail("launchd record has no declaration path");
    }
    auto const folder = request_file.parent_path();
    if (folder.empty()) {
        return fail("claimed request path has no parent directory");
    }
    auto const& declaration = *record.declaration_path;
    if (declaration.parent_path().empty() ||
        !norvo_update::same_path(declaration.parent_path(), folder)) {
        return fail("launchd declaration is outside the helper request directory");
    }
    auto lock = acquire_reconcile_lock(request.reconcile_lock_path, request);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto seen = launchd::inspect_optional_with_process_proof(context.tools, scope, record.owner_id,
                                                             !stale_cleanup);
    if (!seen) {
        return fail(fmt::format("{}: {}",
                                stale_cleanup ? "inspect launchd one-shot declaration"
                                              : "inspect launchd one-shot owner",
                                seen.error()));
    }
    if (stale_cleanup && *seen && (*seen)->pid) {
        auto alive = process_is_alive(*(*seen)->pid);
        if (!alive) {
            return std::unexpected(alive.error());
        }
        if (*alive) {
            return fail(fmt::format(
                "launchd one-shot owner {} still has a live process; refusing stale cleanup",
                record.owner_id));
        }
    }
    if (*seen) {
        auto args = launchd::mutation_args(scope, launchd::LaunchdOperation::bootout,
                                           record.owner_id, std::nullopt);
        if (!args) {
            return fail(fmt::format("build launchd cleanup command: {}", args.error()));
        }
        launchd::SystemLaunchd transport(context.tools);
        if (auto ok = transport.execute(*args); !ok) {
            return fail(fmt::format("bootout launchd one-shot owner: {}", ok.error()));
        }
    }
    if (auto r = norvo_platform::sys::unlink(declaration); !r) {
        if (r.error().code != ENOENT) {
            return fail(fmt::format("remove launchd declaration {}: {}", display(declaration),
                                    r.error().message()));
        }
    } else if (auto ok = sync_directory(folder); !ok) {
        return ok;
    }
    *context.out << fmt::format("cleaned request={} manager=launchd owner={}\n", request.request_id,
                                record.owner_id)
                 << std::flush;
    return {};
}

Outcome cleanup_systemd_launch(Context& context, helper::HelperRequest const& request,
                               helper::HelperLaunchRecord const& record, bool stale_cleanup) {
    auto const scope = record.owner_scope == InstallationScope::user
                           ? norvo_lifecycle::platform::ServiceScope::user
                           : norvo_lifecycle::platform::ServiceScope::system;
    if (record.declaration_path) {
        return fail("systemd record names a declaration; a transient unit has none");
    }
    auto show = systemd::show_args(scope, record.owner_id);
    if (!show) {
        return fail(fmt::format("build systemd cleanup command: {}", show.error()));
    }
    auto lock = acquire_reconcile_lock(request.reconcile_lock_path, request);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto out = systemd::run_systemctl(context.tools, *show);
    std::expected<systemd::SystemdUnitEvidence, std::string> seen =
        out ? systemd::parse_show(norvo_base::utf8::lossy(*out))
            : std::expected<systemd::SystemdUnitEvidence, std::string>(
                  std::unexpected(out.error()));
    if (!seen) {
        return fail(fmt::format("inspect systemd one-shot owner: {}", seen.error()));
    }
    bool const loaded = !seen->load_state.empty() && seen->load_state != "not-found";
    auto const self = static_cast<std::uint32_t>(norvo_platform::sys::getpid());
    if (stale_cleanup) {
        if (seen->main_pid) {
            auto alive = process_is_alive(*seen->main_pid);
            if (!alive) {
                return std::unexpected(alive.error());
            }
            if (*alive) {
                return fail(fmt::format(
                    "systemd one-shot owner {} still has a live process; refusing stale cleanup",
                    record.owner_id));
            }
        }
        if (loaded) {
            for (auto verb : {"stop", "reset-failed"}) {
                std::vector<std::string> args;
                if (scope == norvo_lifecycle::platform::ServiceScope::user) {
                    args.emplace_back("--user");
                }
                args.emplace_back(verb);
                args.push_back(record.owner_id);
                if (auto ran = systemd::run_systemctl(context.tools, args); !ran) {
                    return fail(fmt::format("{} systemd one-shot owner: {}", verb, ran.error()));
                }
            }
        }
    } else if (loaded && seen->main_pid && *seen->main_pid != self) {
        return fail(fmt::format("systemd one-shot owner {} runs pid {}, not this helper ({})",
                                record.owner_id, *seen->main_pid, self));
    }
    *context.out << fmt::format("cleaned request={} manager=systemd owner={}\n", request.request_id,
                                record.owner_id)
                 << std::flush;
    return {};
}

}  // namespace norvo_updater

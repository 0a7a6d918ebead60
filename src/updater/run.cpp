#include <cerrno>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "update/helper_paths.hpp"
#include "update/path_segment.hpp"
#include "update/transaction.hpp"
#include "updater/cleanup.hpp"
#include "updater/commands.hpp"
#include "updater/generation_run.hpp"
#include "updater/journal_checks.hpp"
#include "updater/reconcile_lock.hpp"
#include "updater/root_guard.hpp"
#include "updater/single_file_run.hpp"

namespace norvo_updater {

namespace helper = norvo_update::helper;
using helper::HelperOutcome;

namespace {

constexpr std::size_t result_error_characters = 2048;
constexpr std::string_view manual = "update recovery requires manual intervention";

std::unexpected<std::string> fail(std::string_view what, norvo_update::UpdateError const& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.message()));
}

// Checks that must pass before the request moves: as root, the request, its journal, the
// files that journal names and this program must be root's alone.
Outcome refuse_untrusted(Context const& context, helper::HelperRequestStore const& store) {
    RootGuard guard(context.as_root);
    if (!guard.active()) {
        return {};
    }
    auto refuse = [](std::string why) {
        return std::unexpected(fmt::format("refuse helper files as root: {}", why));
    };
    if (auto ok = guard.folder("helper request directory", store.path().parent_path()); !ok) {
        return refuse(ok.error());
    }
    auto request = store.read();
    if (!request) {
        // Nothing to prove: the claim reads the same file, in the folder just proven, and
        // fails the same way.
        return {};
    }
    auto journal = journal_store(context, request->journal_path).load();
    if (!journal) {
        auto const& e = journal.error();
        if (e.kind == norvo_update::UpdateError::Kind::Io && e.os_error == ENOENT) {
            // No journal: the run fails on its own and says so in its result.
            return {};
        }
        return refuse(fmt::format("read update journal: {}", e.message()));
    }
    if (auto ok = guard.request_paths(store.path(), *request, *journal); !ok) {
        if (auto there = norvo_platform::sys::lstat(store.path());
            !there && there.error().code == ENOENT) {
            // Another run claimed it meanwhile; its claim reports that.
            return {};
        }
        return refuse(ok.error());
    }
    if (!context.self.empty()) {
        if (auto ok = guard.file("updater helper", context.self); !ok) {
            return refuse(ok.error());
        }
    }
    return {};
}

}  // namespace

std::string result_error(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    auto const lossy = norvo_base::utf8::lossy(text);
    std::string_view s = lossy;
    for (std::size_t i = 0; i < s.size() && characters < result_error_characters;) {
        int const len = norvo_base::utf8::sequence_at(s, i);
        auto const n = static_cast<std::size_t>(len < 0 ? -len : len);
        auto const piece = s.substr(i, n);
        i += n;
        char32_t c = static_cast<unsigned char>(piece[0]);
        if (piece.size() == 2) {
            c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(piece[1]) & 0x3F);
        }
        if (norvo_update::is_control(c)) {
            continue;
        }
        out.append(piece);
        ++characters;
    }
    return out;
}

namespace {

RunOutcome run_claimed(Context& context, helper::HelperRequest const& request,
                       std::filesystem::path const& claimed_path) {
    auto transaction =
        norvo_update::UpdateTransaction::resume(journal_store(context, request.journal_path));
    if (!transaction) {
        return fail("read update journal", transaction.error());
    }
    auto const& journal = transaction->journal();
    if (auto ok = request.validate_against_journal(journal); !ok) {
        return fail("bind helper request to journal", ok.error());
    }
    if (!journal.context) {
        return std::unexpected(std::string("update journal has no helper recovery context"));
    }
    auto const journal_context = *journal.context;
    if (!journal_context.installation) {
        return std::unexpected(std::string("update journal has no installation snapshot"));
    }
    auto identity = journal_context.installation->identity(journal_context);
    if (!identity) {
        return fail("reconstruct installation identity", identity.error());
    }
    if (identity->component != request.component) {
        return std::unexpected(
            std::string("helper component does not match installation identity"));
    }
    if (journal_context.updater_path) {
        auto located = helper_from_journal(journal);
        if (!located) {
            return fail("resolve updater helper from journal", located.error());
        }
        if (auto ok = helper::HelperLocator::validate(*located, request.expected_program); !ok) {
            return fail("validate installed updater helper", ok.error());
        }
    }
    // The files were proven before the claim; the claimed request is proven again where it
    // now lies.
    RootGuard guard(context.as_root);
    if (auto ok = guard.request_paths(claimed_path, request, journal); !ok) {
        return std::unexpected(fmt::format("refuse helper files as root: {}", ok.error()));
    }
    auto lock = acquire_reconcile_lock(request.reconcile_lock_path, request);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!request.generation) {
        norvo_update::SingleFileActivation activation(request.expected_program, request.backup_path,
                                                      request.transaction_id, *context.fs);
        return run_single_file(context, *transaction, *identity, journal_context, activation,
                               request, *lock);
    }
    return run_generation_request(context, *transaction, *identity, journal_context, request,
                                  *lock);
}

}  // namespace

Outcome run(Context& context, Run const& command) {
    helper::HelperRequestStore store(command.request, *context.fs);
    if (auto ok = refuse_untrusted(context, store); !ok) {
        return ok;
    }
    auto claimed = store.claim();
    if (!claimed) {
        return fail("claim helper request", claimed.error());
    }
    auto const& request = claimed->request;
    auto has_record = store.launch_record_exists(request.request_id);
    if (!has_record) {
        return fail("check helper launch record", has_record.error());
    }
    std::optional<helper::HelperLaunchRecord> record;
    if (*has_record) {
        auto read = store.read_launch_record(request.request_id);
        if (!read) {
            return fail("read helper launch record", read.error());
        }
        record = std::move(*read);
    }

    auto outcome = run_claimed(context, request, claimed->claimed_path);

    std::optional<norvo_update::TransactionState> final_state;
    if (auto after = journal_store(context, request.journal_path).load()) {
        final_state = after->state;
    }
    std::optional<std::string> error;
    if (!outcome) {
        error = result_error(outcome.error());
        if (error->empty()) {
            error = "helper failed without a diagnostic";
        }
    } else if (*outcome == HelperOutcome::needs_manual_recovery) {
        error = std::string(manual);
    }
    auto const result_outcome = outcome ? *outcome : HelperOutcome::failed;
    Outcome persisted;
    auto result = helper::HelperResult::completed(request, result_outcome, final_state, error);
    if (!result) {
        persisted = fail("build helper result", result.error());
    } else if (auto ok = store.publish_result(*result); !ok) {
        persisted = fail("publish helper result", ok.error());
    }
    if (!persisted) {
        *context.err << fmt::format("norvo-updater: could not persist result for request {}: {}\n",
                                    request.request_id, persisted.error())
                     << std::flush;
        if (outcome) {
            return persisted;
        }
    }
    if (record) {
        if (auto ok = cleanup_launch(context, request, claimed->claimed_path, *record, false);
            !ok) {
            *context.err << fmt::format(
                                "norvo-updater: could not clean up native owner for request {}: "
                                "{}\n",
                                request.request_id, ok.error())
                         << std::flush;
        }
    }
    if (!outcome) {
        *context.err << fmt::format("norvo-updater: request {} remains claimed at {}: {}\n",
                                    request.request_id, display(claimed->claimed_path),
                                    outcome.error())
                     << std::flush;
        return std::unexpected(outcome.error());
    }
    if (*outcome == HelperOutcome::needs_manual_recovery) {
        return std::unexpected(std::string(manual));
    }
    return {};
}

}  // namespace norvo_updater

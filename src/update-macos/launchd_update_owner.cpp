/*
 * Stops and starts the launchd job around the replacement of its program, and polls launchd until
 * the change has taken hold. An action first checks the installation identity against the stored
 * label, scope and program, then looks at the job through the inspector and sends commands through
 * the transport. quiesce takes the job out of launchd, restart brings it back, and wait_ready
 * waits for a live process. Failures travel as sentences and end the action, except in the polling
 * loops, which remember an inspection error and try again.
 */
#include "update-macos/launchd_update_owner.hpp"

#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "update/detail/child_run.hpp"
#include "update/generation.hpp"
#include "update/journal.hpp"
#include "update/version_check.hpp"

namespace norvo_update_macos {

using norvo_update::InstallationIdentity;
using norvo_update::InstallationScope;
using norvo_update::OwnerKind;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using norvo_lifecycle::launchd::mutation_args;

// Whether launchd runs the job, whoever owns the process.
std::expected<bool, std::string> job_running(LaunchdJobEvidence const& evidence) {
    // Only the running alternative of the answer is used, so the process owner is given as
    // unknown. An error is passed on, which keeps an unreadable state from being taken for a
    // stopped job.
    auto runtime = evidence.runtime(norvo_lifecycle::reconcile::ProcessOwner::unknown);
    if (!runtime) {
        return std::unexpected(std::move(runtime).error());
    }
    return std::holds_alternative<norvo_lifecycle::reconcile::RuntimeRunning>(*runtime);
}

}  // namespace

// The owner keeps plain pointers to the transport and the inspector, so both must outlive it.
std::expected<LaunchdUpdateOwner, std::string> LaunchdUpdateOwner::make(
    LaunchdTransport& transport, LaunchdInspector& inspector, LaunchdScope scope, std::string label,
    std::filesystem::path plist_path, std::filesystem::path program) {
    if (!norvo_base::utf8::is_valid(plist_path.native())) {
        return fail("launchd plist path must be valid UTF-8");
    }
    // Built only to be checked: a label or path that cannot form a bootstrap command fails here,
    // before a job has been stopped. The arguments themselves are dropped.
    if (auto args = mutation_args(scope, LaunchdOperation::bootstrap, label, plist_path.native());
        !args) {
        return std::unexpected(args.error());
    }
    if (plist_path.native().empty() || plist_path.native()[0] != '/') {
        return fail("launchd plist path must be absolute");
    }
    if (program.native().empty() || program.native()[0] != '/') {
        return fail("launchd expected program must be absolute");
    }
    return LaunchdUpdateOwner(transport, inspector, scope, std::move(label), std::move(plist_path),
                              std::move(program));
}

Text LaunchdUpdateOwner::validate_identity(InstallationIdentity const& identity) const {
    if (auto ok = identity.validate(); !ok) {
        return fail(ok.error().message());
    }
    if (identity.owner_id != label_) {
        return fail(fmt::format("installation owner id `{}` does not match launchd label `{}`",
                                identity.owner_id, label_));
    }
    // Kind, installation scope and launchd domain must agree as a set. A launch agent with user
    // scope but a system domain is refused, for example.
    bool agree = (identity.owner_kind == OwnerKind::launch_agent &&
                  identity.owner_scope == InstallationScope::user &&
                  scope_.kind == LaunchdScope::Kind::gui) ||
                 (identity.owner_kind == OwnerKind::launch_daemon &&
                  identity.owner_scope == InstallationScope::system &&
                  scope_.kind == LaunchdScope::Kind::system);
    if (!agree) {
        return fail("installation identity does not match launchd scope");
    }
    if (!norvo_update::inside_root(program_, identity.root)) {
        return fail("launchd program is outside the installation root");
    }
    return {};
}

// A job for which no program was reported counts as unproven.
bool LaunchdUpdateOwner::proven(LaunchdJobEvidence const& evidence) const {
    return evidence.program && norvo_update::same_path(*evidence.program, program_);
}

std::string LaunchdUpdateOwner::not_owned() const {
    return fmt::format("launchd job `{}` is not owned by the expected program {}", label_,
                       program_.string());
}

// Sends the command without looking at who owns the job; quiesce and restart inspect it before
// they call this.
Text LaunchdUpdateOwner::execute(LaunchdOperation operation) {
    std::optional<std::string_view> plist;
    if (operation == LaunchdOperation::bootstrap) {
        if (!norvo_base::utf8::is_valid(plist_.native())) {
            return fail("launchd plist path must be valid UTF-8");
        }
        plist = plist_.native();
    }
    auto args = mutation_args(scope_, operation, label_, plist);
    if (!args) {
        return std::unexpected(args.error());
    }
    return transport_->execute(*args);
}

// Waits for one thing only, that launchd no longer knows the job. The phase just fills in the
// message.
Text LaunchdUpdateOwner::wait_for(std::string_view phase) {
    std::optional<std::string> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto seen = inspector_->inspect(scope_, label_);
        if (!seen) {
            // Kept for the final message; a later attempt that sees the job still loaded does not
            // clear it.
            last = seen.error();
        } else if (!*seen) {
            return {};
        }
        // No pause follows the last attempt, so 20 attempts make 19 pauses of 100 ms, or 1.9
        // seconds besides the inspections.
        if (attempt + 1 < attempts) {
            sleep_ ? sleep_(poll_interval) : std::this_thread::sleep_for(poll_interval);
        }
    }
    return fail(fmt::format("launchd {} did not converge after {} attempts{}", phase, attempts,
                            last ? ": " + *last : ""));
}

LaunchdUpdateOwner::Outcome LaunchdUpdateOwner::quiesce(InstallationIdentity const& identity) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    auto seen = inspector_->inspect(scope_, label_);
    if (!seen) {
        return std::unexpected(seen.error());
    }
    // A job that launchd does not know is already quiet, so a second quiesce succeeds without
    // sending a command.
    if (!*seen) {
        return {};
    }
    // Only an error matters here. A job that is loaded but stopped goes on to bootout as well,
    // since launchd could start it again while it stays loaded.
    if (auto running = job_running(**seen); !running) {
        return std::unexpected(running.error());
    }
    if (!proven(**seen)) {
        return fail(not_owned());
    }
    if (auto r = execute(LaunchdOperation::bootout); !r) {
        return r;
    }
    // Success depends on an inspection that no longer finds the job, not on the command having
    // returned.
    return wait_for("quiesce");
}

LaunchdUpdateOwner::Outcome LaunchdUpdateOwner::restart(InstallationIdentity const& identity) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    auto seen = inspector_->inspect(scope_, label_);
    if (!seen) {
        return std::unexpected(seen.error());
    }
    // After quiesce the job is unknown to launchd, so its property list has to be loaded before
    // kickstart has a target. Whether the right program came up is left to wait_ready.
    if (!*seen) {
        if (auto r = execute(LaunchdOperation::bootstrap); !r) {
            return r;
        }
        return execute(LaunchdOperation::kickstart);
    }
    // Must come before kickstart, which goes by label and would act on whatever program holds it.
    if (!proven(**seen)) {
        return fail(not_owned());
    }
    if (auto running = job_running(**seen); !running) {
        return std::unexpected(running.error());
    }
    return execute(LaunchdOperation::kickstart);
}

LaunchdUpdateOwner::Outcome LaunchdUpdateOwner::recover(
    InstallationIdentity const& identity, std::optional<std::string> const& expected_version) {
    if (auto r = restart(identity); !r) {
        return r;
    }
    // Without an expected version, success means only that the start commands went through; nobody
    // has waited for the process.
    if (expected_version) {
        return wait_ready(identity, *expected_version);
    }
    return {};
}

LaunchdUpdateOwner::Outcome LaunchdUpdateOwner::wait_ready(InstallationIdentity const& identity,
                                                           std::string_view expected_version) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    // Tested even while the version check is off, so a blank version fails at once and not after
    // the polling.
    if (norvo_base::trim_space(expected_version).empty()) {
        return fail("expected update version must not be empty");
    }
    std::optional<std::string> last;
    bool ready = false;
    for (int attempt = 0; attempt < attempts && !ready; ++attempt) {
        auto seen = inspector_->inspect(scope_, label_);
        if (!seen) {
            last = seen.error();
        } else if (*seen && (*seen)->state == "running") {
            // Unlike in quiesce and restart, an unproven program does not end the action here; it
            // is remembered and the next attempt looks again.
            if (!proven(**seen)) {
                last = not_owned();
            } else {
                auto running = job_running(**seen);
                // The state text alone is not enough: a pid must be reported too, and it must not
                // be 0.
                ready = running && *running && (*seen)->pid && *(*seen)->pid != 0;
            }
        }
        if (!ready && attempt + 1 < attempts) {
            sleep_ ? sleep_(poll_interval) : std::this_thread::sleep_for(poll_interval);
        }
    }
    if (!ready) {
        return fail(fmt::format("launchd readiness did not converge after {} attempts{}", attempts,
                                last ? ": " + *last : ""));
    }
    // With the check off, launchd's report alone decides and expected_version is not compared with
    // anything.
    if (!version_check_) {
        return {};
    }
    return check_version(expected_version);
}

Text LaunchdUpdateOwner::check_version(std::string_view expected) const {
    // A value here means a fault and an empty optional means none, the reverse of the
    // std::expected results around it.
    if (auto fault = norvo_update::version_fault(program_, expected, version_timeout)) {
        return fail(std::move(*fault));
    }
    return {};
}

}  // namespace norvo_update_macos

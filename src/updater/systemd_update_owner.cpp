#include "updater/systemd_update_owner.hpp"

#include <cstring>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "update/detail/child_run.hpp"
#include "update/generation.hpp"
#include "update/journal.hpp"
#include "update/version_check.hpp"

namespace norvo_updater {

namespace systemd = norvo_lifecycle::systemd;
using norvo_update::InstallationIdentity;
using norvo_update::InstallationScope;
using norvo_update::OwnerKind;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<SystemdUpdateOwner, std::string> SystemdUpdateOwner::make(
    norvo_lifecycle::Tools tools, Scope scope, std::string unit, std::filesystem::path program) {
    if (auto ok = systemd::validate_unit(unit); !ok) {
        return std::unexpected(ok.error());
    }
    if (program.native().empty() || program.native()[0] != '/') {
        return fail("systemd expected program must be absolute");
    }
    return SystemdUpdateOwner(std::move(tools), scope, std::move(unit), std::move(program));
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::validate_identity(
    InstallationIdentity const& identity) const {
    if (auto ok = identity.validate(); !ok) {
        return fail(ok.error().message());
    }
    if (identity.owner_id != unit_) {
        return fail(fmt::format("installation owner id `{}` does not match systemd unit `{}`",
                                identity.owner_id, unit_));
    }
    bool const user = scope_ == Scope::user;
    if (identity.owner_kind != OwnerKind::systemd ||
        (identity.owner_scope == InstallationScope::user) != user) {
        return fail("installation identity does not match systemd scope");
    }
    if (!norvo_update::inside_root(program_, identity.root)) {
        return fail("systemd program is outside the installation root");
    }
    return {};
}

std::expected<SystemdUpdateOwner::Seen, std::string> SystemdUpdateOwner::inspect() const {
    // A main process that ends between the manager's answer and the look at its program leaves
    // nothing to prove: the manager's next answer says what runs now.
    for (int attempt = 1;; ++attempt) {
        auto seen = inspect_once();
        if (!seen || !seen->running || seen->program || attempt >= attempts) {
            return seen;
        }
        tools_.clock->sleep(poll_interval);
    }
}

std::expected<SystemdUpdateOwner::Seen, std::string> SystemdUpdateOwner::inspect_once() const {
    auto args = systemd::show_args(scope_, unit_);
    if (!args) {
        return std::unexpected(std::move(args).error());
    }
    auto out = systemd::run_systemctl(tools_, *args);
    if (!out) {
        return std::unexpected(std::move(out).error());
    }
    auto evidence = systemd::parse_show(norvo_base::utf8::lossy(*out));
    if (!evidence) {
        return std::unexpected(std::move(evidence).error());
    }
    Seen seen;
    seen.active_state = evidence->active_state;
    seen.pid = evidence->main_pid;
    if (seen.pid) {
        seen.program = systemd::process_program(*seen.pid);
    }
    auto const& state = evidence->active_state;
    seen.running = seen.pid && (state == "active" || state == "activating" ||
                                state == "reloading" || state == "deactivating");
    return seen;
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::run(systemd::SystemdOperation operation) const {
    auto args = systemd::mutation_args(scope_, operation, unit_);
    if (!args) {
        return std::unexpected(std::move(args).error());
    }
    auto ran = systemd::run_systemctl(tools_, *args);
    if (!ran) {
        return std::unexpected(std::move(ran).error());
    }
    return {};
}

bool SystemdUpdateOwner::proven(Seen const& seen) const {
    return seen.program && norvo_update::same_path(*seen.program, program_);
}

std::string SystemdUpdateOwner::not_owned() const {
    return fmt::format("systemd unit `{}` is not owned by the expected program {}", unit_,
                       program_.string());
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::quiesce(InstallationIdentity const& identity) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    auto seen = inspect();
    if (!seen) {
        return std::unexpected(seen.error());
    }
    if (!seen->running) {
        return {};
    }
    if (!proven(*seen)) {
        return fail(not_owned());
    }
    if (auto r = run(systemd::SystemdOperation::stop); !r) {
        return r;
    }
    std::optional<std::string> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto now = inspect();
        if (!now) {
            last = now.error();
        } else if (!now->running) {
            return {};
        }
        if (attempt + 1 < attempts) {
            tools_.clock->sleep(poll_interval);
        }
    }
    return fail(fmt::format("systemd quiesce did not converge after {} attempts{}", attempts,
                            last ? ": " + *last : ""));
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::restart(InstallationIdentity const& identity) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    auto seen = inspect();
    if (!seen) {
        return std::unexpected(seen.error());
    }
    if (seen->running && !proven(*seen)) {
        return fail(not_owned());
    }
    return run(systemd::SystemdOperation::restart);
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::recover(
    InstallationIdentity const& identity, std::optional<std::string> const& expected_version) {
    if (auto r = restart(identity); !r) {
        return r;
    }
    if (expected_version) {
        return wait_ready(identity, *expected_version);
    }
    return {};
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::wait_ready(InstallationIdentity const& identity,
                                                           std::string_view expected_version) {
    if (auto ok = validate_identity(identity); !ok) {
        return ok;
    }
    if (norvo_base::trim_space(expected_version).empty()) {
        return fail("expected update version must not be empty");
    }
    std::optional<std::string> last;
    bool ready = false;
    for (int attempt = 0; attempt < attempts && !ready; ++attempt) {
        auto seen = inspect();
        if (!seen) {
            last = seen.error();
        } else if (seen->active_state == "active" && seen->pid) {
            if (proven(*seen)) {
                ready = true;
            } else {
                last = not_owned();
            }
        }
        if (!ready && attempt + 1 < attempts) {
            tools_.clock->sleep(poll_interval);
        }
    }
    if (!ready) {
        return fail(fmt::format("systemd readiness did not converge after {} attempts{}", attempts,
                                last ? ": " + *last : ""));
    }
    if (!version_check_) {
        return {};
    }
    return check_version(expected_version);
}

SystemdUpdateOwner::Outcome SystemdUpdateOwner::check_version(std::string_view expected) const {
    if (auto fault = norvo_update::version_fault(program_, expected, version_timeout)) {
        return fail(std::move(*fault));
    }
    return {};
}

}  // namespace norvo_updater

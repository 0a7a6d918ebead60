#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/launchd_job.hpp"
#include "lifecycle/reconcile.hpp"

/// One launchd job brought in line with what is wanted of it: classified from outside
/// evidence, changed by a short fixed list of launchctl commands, and watched until it
/// classifies as Noop.
namespace norvo_lifecycle::launchd {

enum class LaunchdOperation : std::uint8_t { bootstrap, bootout, enable, disable, kickstart };

struct LaunchdMutationPlan {
    std::vector<std::vector<std::string>> commands{};
    reconcile::ReconcileAction action{};
};

struct LaunchdReconcileResult {
    LaunchdMutationPlan plan{};
    std::optional<LaunchdJobEvidence> before{};
    std::optional<LaunchdJobEvidence> after{};
    reconcile::ReconcileAction action{};
};

/// The arguments after `launchctl` for one operation. Bootstrap needs a non-empty,
/// control-free property-list path ("launchd bootstrap requires a plist path", "launchd plist
/// path must be non-empty and control-free"); the others ignore it.
std::expected<std::vector<std::string>, std::string> mutation_args(
    LaunchdScope const& scope, LaunchdOperation operation, std::string_view label,
    std::optional<std::string_view> plist_path);

/// Classifies the job: no evidence is Absent and Stopped.
reconcile::ReconcileAction classify_unit(reconcile::UnitSpec const& spec,
                                         std::optional<LaunchdJobEvidence> const& evidence,
                                         std::string_view expected_program,
                                         std::optional<std::string> const& digest);

/// The same, with the digest of the job file launchd reports ("{path}: {error}" when it cannot
/// be read).
std::expected<reconcile::ReconcileAction, std::string> classify_unit_from_plist(
    reconcile::UnitSpec const& spec, std::optional<LaunchdJobEvidence> const& evidence,
    std::string_view expected_program);

/// The commands for the job's classification.
std::expected<LaunchdMutationPlan, std::string> mutation_plan(
    reconcile::UnitSpec const& spec, LaunchdScope const& scope, std::string_view label,
    std::string_view plist_path, std::string_view expected_program,
    std::optional<LaunchdJobEvidence> const& evidence);

/// Inspects, plans, runs the commands and watches for convergence (20 observations, 100 ms
/// apart on the tools' clock). The caller holds the component's reconciliation lock.
std::expected<LaunchdReconcileResult, std::string> reconcile_with_lock(
    LaunchdTransport& transport, LaunchdInspector& inspector, Clock& clock,
    LaunchdScope const& scope, std::string_view label, reconcile::UnitSpec const& spec,
    std::string_view plist_path, std::string_view expected_program);

}  // namespace norvo_lifecycle::launchd

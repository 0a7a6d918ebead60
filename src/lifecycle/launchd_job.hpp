#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/launchd_plist.hpp"
#include "lifecycle/reconcile.hpp"
#include "lifecycle/tool_runner.hpp"

/// What launchd reports of a job, and the one narrow road by which the service code changes
/// launchd: running `launchctl` with an argument vector.
namespace norvo_lifecycle::launchd {

/// The parsed answer of `launchctl print` for one job.
struct LaunchdJobEvidence {
    std::string state;
    std::optional<std::uint32_t> pid{};
    std::optional<std::string> path{};     // the job file launchd loaded
    std::optional<std::string> program{};  // the program launchd runs

    /// The lines `state`, `pid`, `path` and `program` (a later line wins; nested blocks are not
    /// told apart). Fails with "invalid launchd pid {} on line {}: {}" or "launchctl print is
    /// missing state".
    static std::expected<LaunchdJobEvidence, std::string> parse(std::string_view text);

    /// Declared when `program` equals `expected` by path components, else Unknown.
    reconcile::ProcessOwner owner_for(std::string_view expected) const;

    /// Running for "running", "launching" and "spawn throttle"; Stopped for "exited", "waiting"
    /// and "not running" without a pid; otherwise "unsupported launchd state {}".
    std::expected<reconcile::RuntimeState, std::string> runtime(
        reconcile::ProcessOwner owner) const;

    /// The declaration is Present with `digest` only when a digest is given and launchd names
    /// a job file; a runtime error becomes RuntimeState Unknown.
    reconcile::UnitObservation observation_for(std::optional<std::string> const& digest,
                                               std::string_view expected_program) const;

    /// `LaunchdJobEvidence { state: "running", pid: Some(412), path: None, program: None }`.
    std::string debug_text() const;

    bool operator==(LaunchdJobEvidence const&) const = default;
};

/// "None" or "Some(LaunchdJobEvidence { … })".
std::string debug_text(std::optional<LaunchdJobEvidence> const& evidence);

/// What `launchctl print` answered: the evidence (status 0), nothing for launchd's answer for
/// a job it does not know, or "launchctl print failed: {}" with the trimmed standard error (or
/// standard output when that is blank).
std::expected<std::optional<LaunchdJobEvidence>, std::string> parse_print_result(
    bool success, std::string_view out, std::string_view err);

/// Runs one launchctl argument vector.
class LaunchdTransport {
public:
    virtual ~LaunchdTransport() = default;
    virtual Text execute(std::vector<std::string> const& args) = 0;
};

/// Inspects a job with process proof: nothing when launchd does not know it.
class LaunchdInspector {
public:
    virtual ~LaunchdInspector() = default;
    virtual std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect(
        LaunchdScope const& scope, std::string_view label) = 0;
};

/// Runs `launchctl` from the tools' search path once, bounded at 20 s: "launchctl could not
/// run: {}", "launchctl {} did not answer in 20 s", "launchctl {}: {}" or "launchctl {} failed:
/// {}" with the first argument and the trimmed standard error.
Text run_launchctl(Tools const& tools, std::vector<std::string> const& args);

/// The real launchctl: `bootstrap` is tried five times, 0.5, 1, 2 and 4 s apart; every other
/// vector once. Inspection is `inspect_optional_with_process_proof` with the proof.
class SystemLaunchd final : public LaunchdTransport, public LaunchdInspector {
public:
    explicit SystemLaunchd(Tools tools) : tools_(std::move(tools)) {}

    Text execute(std::vector<std::string> const& args) override;
    std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect(
        LaunchdScope const& scope, std::string_view label) override;

    Tools const& tools() const { return tools_; }

private:
    Tools tools_;
};

}  // namespace norvo_lifecycle::launchd

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/reconcile.hpp"
#include "lifecycle/service_kinds.hpp"
#include "lifecycle/tool_runner.hpp"

/// systemd units: what `systemctl show` reports of one unit and how it is observed, the plan
/// of systemctl commands that brings it to the wanted state, and the systemctl transport.
namespace norvo_lifecycle::systemd {

using platform::BackendSelection;
using platform::ServiceScope;
using Text = std::expected<void, std::string>;

/// The properties read, one argument after "--property=". NeedDaemonReload tells a unit file
/// edited in place since systemd loaded it.
inline constexpr std::string_view shown_properties =
    "LoadState,ActiveState,SubState,MainPID,FragmentPath,UnitFileState,NeedDaemonReload";

/// One unit as `systemctl show` reports it.
struct SystemdUnitEvidence {
    std::string load_state;
    std::string active_state;
    std::string sub_state;
    std::optional<std::uint32_t> main_pid{};
    std::optional<std::filesystem::path> fragment_path{};
    std::string unit_file_state;
    std::optional<std::filesystem::path> program{};  // the running main process's executable
    bool need_daemon_reload = false;

    /// Present with `digest` for a loaded or masked unit whose file is known and digested;
    /// Absent for systemd's answer for an unknown unit; otherwise Unknown. A unit whose file
    /// changed since it was loaded is Present with a digest no wanted one equals.
    reconcile::DeclarationState declaration(std::optional<std::string> const& digest) const;
    /// Running for "active", "reloading" and "activating"; Stopped for "inactive" and "failed"
    /// without a main process; otherwise Unknown.
    reconcile::RuntimeState runtime(reconcile::ProcessOwner owner) const;
    reconcile::UnitObservation observation_for(std::optional<std::string> const& digest,
                                               std::filesystem::path const& expected) const;

    /// `SystemdUnitEvidence { load_state: "loaded", … }`.
    std::string debug_text() const;

    bool operator==(SystemdUnitEvidence const&) const = default;
};

/// "None" or "Some(SystemdUnitEvidence { … })".
std::string debug_text(std::optional<SystemdUnitEvidence> const& evidence);

/// Parses `systemctl show` output ("Key=Value" lines; unknown keys skipped). The program is not
/// filled here. Fails with "invalid systemd MainPID {}" for a MainPID that is not a number.
std::expected<SystemdUnitEvidence, std::string> parse_show(std::string_view text);

enum class SystemdOperation : std::uint8_t { daemon_reload, enable, disable, start, stop, restart };

std::string_view word(SystemdOperation operation);

struct SystemdMutationPlan {
    std::vector<std::vector<std::string>> commands{};
    reconcile::ReconcileAction action{};
};

/// Non-empty, no leading "-", no control character and no "/"; else "systemd unit name must be
/// non-empty, relative, and control-free".
Text validate_unit(std::string_view unit);

std::expected<std::vector<std::string>, std::string> show_args(ServiceScope scope,
                                                               std::string_view unit);
std::expected<std::vector<std::string>, std::string> mutation_args(
    ServiceScope scope, SystemdOperation operation, std::optional<std::string_view> unit);

/// The digest of the evidence's unit file, or none without evidence or file.
std::expected<std::optional<std::string>, std::string> observed_semantic_digest(
    std::optional<SystemdUnitEvidence> const& evidence);

reconcile::ReconcileAction classify_unit(reconcile::UnitSpec const& spec,
                                         std::optional<SystemdUnitEvidence> const& evidence,
                                         std::filesystem::path const& expected,
                                         std::optional<std::string> const& digest);

std::expected<SystemdMutationPlan, std::string> mutation_plan(
    reconcile::UnitSpec const& spec, BackendSelection const& selection, std::string_view unit,
    std::filesystem::path const& expected, std::optional<SystemdUnitEvidence> const& evidence);

/// The main process's executable: /proc/{pid}/exe less a trailing " (deleted)"; nothing when
/// it cannot be read.
std::optional<std::filesystem::path> process_program(std::uint32_t pid);

/// Runs `systemctl` from the tools' search path with `args`, bounded at 20 s, and returns its
/// standard output: "systemctl could not run: {}", "systemctl {args} did not answer in 20 s"
/// or "systemctl {args} failed: {trimmed stderr}".
std::expected<std::string, std::string> run_systemctl(Tools const& tools,
                                                      std::vector<std::string> const& args);

/// Runs one systemctl argument vector.
class SystemdTransport {
public:
    virtual ~SystemdTransport() = default;
    virtual Text execute(std::vector<std::string> const& args) = 0;
};

/// The real systemctl for one unit in one scope.
class SystemSystemd final : public SystemdTransport {
public:
    static std::expected<SystemSystemd, std::string> make(Tools tools,
                                                          BackendSelection const& selection,
                                                          std::string unit);

    Text execute(std::vector<std::string> const& args) override;

    /// The unit's evidence with its main process's program.
    std::expected<std::optional<SystemdUnitEvidence>, std::string> inspect() const;

    ServiceScope scope() const { return scope_; }

private:
    SystemSystemd(Tools tools, ServiceScope scope, std::string unit)
        : tools_(std::move(tools)), scope_(scope), unit_(std::move(unit)) {}

    Tools tools_;
    ServiceScope scope_;
    std::string unit_;
};

}  // namespace norvo_lifecycle::systemd

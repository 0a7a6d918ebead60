#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lifecycle/service_kinds.hpp"

/// The one decision every service reconciler shares: what to do with a unit, given the unit
/// that should exist and what its manager reports of it.
namespace norvo_lifecycle::reconcile {

using platform::UnitComponent;

/// The unit that should exist.
struct UnitSpec {
    std::string name;               // systemd unit name or launchd label
    std::filesystem::path program;  // the program the unit must run
    std::string digest;             // lowercase hex SHA-256 of the wanted declaration file
    UnitComponent component = UnitComponent::daemon;
    bool enabled = true;  // false: the unit should not run
};

struct DeclarationAbsent {
    bool operator==(DeclarationAbsent const&) const = default;
};

struct DeclarationPresent {
    std::string digest;
    bool operator==(DeclarationPresent const&) const = default;
};

struct DeclarationUnknown {
    std::string reason;
    bool operator==(DeclarationUnknown const&) const = default;
};

using DeclarationState = std::variant<DeclarationAbsent, DeclarationPresent, DeclarationUnknown>;

/// Whose a running process is.
enum class ProcessOwner : std::uint8_t { declared, detached, unknown };

struct RuntimeUnknown {
    std::string reason;
    bool operator==(RuntimeUnknown const&) const = default;
};

struct RuntimeStopped {
    bool operator==(RuntimeStopped const&) const = default;
};

struct RuntimeRunning {
    std::optional<std::uint32_t> pid{};
    ProcessOwner owner = ProcessOwner::unknown;
    bool operator==(RuntimeRunning const&) const = default;
};

using RuntimeState = std::variant<RuntimeUnknown, RuntimeStopped, RuntimeRunning>;

/// What the manager reports of the unit. A unit it does not know is Absent and Stopped.
struct UnitObservation {
    DeclarationState declaration = DeclarationAbsent{};
    RuntimeState runtime = RuntimeStopped{};
    bool operator==(UnitObservation const&) const = default;
};

/// Why a reconciler must not touch the unit.
struct ReconcileBlock {
    enum class Kind : std::uint8_t {
        declaration_unknown,         // reason
        runtime_unknown,             // reason
        detached_process,            // pid
        unknown_owner,               // pid
        loaded_without_declaration,  // pid
    };
    Kind kind = Kind::declaration_unknown;
    std::string reason{};
    std::optional<std::uint32_t> pid{};

    bool operator==(ReconcileBlock const&) const = default;
};

/// What a reconciler must do, in the order of its variants.
struct ReconcileAction {
    enum class Kind : std::uint8_t { noop, install, replace, enable, start, disable, blocked };
    Kind kind = Kind::noop;
    std::optional<ReconcileBlock> block{};  // set exactly for blocked

    static ReconcileAction of(Kind kind) { return ReconcileAction{kind, std::nullopt}; }

    static ReconcileAction blocked(ReconcileBlock block) {
        return ReconcileAction{Kind::blocked, std::move(block)};
    }

    bool operator==(ReconcileAction const&) const = default;
};

/// The decision: every doubt about the declaration, the runtime or the owner of a running
/// process is a Blocked action. Digests compare as exact text.
ReconcileAction classify(UnitSpec const& spec, UnitObservation const& observation);

/// Text forms of reports: "Noop", "Blocked(DetachedProcess { pid: Some(412) })",
/// "DeclarationUnknown(\"why\")", "UnknownOwner { pid: None }".
std::string to_text(ReconcileBlock const& block);
std::string to_text(ReconcileAction const& action);

/// "Some(412)" or "None".
std::string optional_pid_text(std::optional<std::uint32_t> pid);

/// Whether two paths name the same file by their components: repeated separators, a trailing
/// separator and "." segments do not count; ".." segments, links and letter case are not
/// resolved.
bool same_path(std::string_view a, std::string_view b);

}  // namespace norvo_lifecycle::reconcile

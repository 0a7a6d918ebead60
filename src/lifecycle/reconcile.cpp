/*
 * Decides what to do with a service unit by comparing the wanted unit with the observed one, and
 * prints decisions as text. classify settles the doubts first, then splits on whether the unit
 * runs, and looks at the digest last. It changes nothing and keeps no state, so carrying out the
 * action is up to the caller. same_path compares paths as text, component by component, without
 * asking the file system.
 */
#include "lifecycle/reconcile.hpp"

#include <fmt/format.h>
#include <vector>

#include "base/quoted.hpp"

namespace norvo_lifecycle::reconcile {

namespace {

using Kind = ReconcileAction::Kind;

ReconcileAction blocked(ReconcileBlock::Kind kind, std::string reason,
                        std::optional<std::uint32_t> pid) {
    return ReconcileAction::blocked(
        ReconcileBlock{.kind = kind, .reason = std::move(reason), .pid = pid});
}

// Splits "/usr//bin/./x/" into "/", "usr", "bin" and "x". The root is kept as a component of its
// own so that "/a" and "a" differ. The views point into the argument's text and must not outlive
// it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t i = 0;
    while (i < path.size()) {
        auto next = path.find('/', i);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        auto part = path.substr(i, next - i);
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        i = next + 1;
    }
    return out;
}

}  // namespace

// An unknown declaration is tested before an unknown runtime, so when both are in doubt only the
// declaration's reason is reported.
ReconcileAction classify(UnitSpec const& spec, UnitObservation const& observation) {
    if (auto const* unknown = std::get_if<DeclarationUnknown>(&observation.declaration)) {
        return blocked(ReconcileBlock::Kind::declaration_unknown, unknown->reason, std::nullopt);
    }
    if (auto const* unknown = std::get_if<RuntimeUnknown>(&observation.runtime)) {
        return blocked(ReconcileBlock::Kind::runtime_unknown, unknown->reason, std::nullopt);
    }
    bool const wanted = spec.enabled;
    auto const* present = std::get_if<DeclarationPresent>(&observation.declaration);
    // Also false when there is no declaration, so the branches below must test present before they
    // read this as a changed text.
    bool const same_digest = present != nullptr && present->digest == spec.digest;
    if (auto const* running = std::get_if<RuntimeRunning>(&observation.runtime)) {
        // The owner is settled before the wish to disable, so a process not known to be the unit's
        // own blocks the action even when the unit should not run.
        switch (running->owner) {
            case ProcessOwner::detached:
                return blocked(ReconcileBlock::Kind::detached_process, {}, running->pid);
            case ProcessOwner::unknown:
                return blocked(ReconcileBlock::Kind::unknown_owner, {}, running->pid);
            case ProcessOwner::declared:
                break;
        }
        // Comes before the test for a declaration, so an unwanted unit that runs without one can
        // still be disabled.
        if (!wanted) {
            return ReconcileAction::of(Kind::disable);
        }
        if (present == nullptr) {
            return blocked(ReconcileBlock::Kind::loaded_without_declaration, {}, running->pid);
        }
        if (!same_digest) {
            return ReconcileAction::of(Kind::replace);
        }
        // The manager may call a unit running and give no pid; with a matching digest that asks
        // for a start.
        return ReconcileAction::of(running->pid ? Kind::noop : Kind::start);
    }
    if (!wanted) {
        return ReconcileAction::of(Kind::noop);
    }
    if (present == nullptr) {
        return ReconcileAction::of(Kind::install);
    }
    return ReconcileAction::of(same_digest ? Kind::enable : Kind::replace);
}

std::string optional_pid_text(std::optional<std::uint32_t> pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string to_text(ReconcileBlock const& block) {
    using B = ReconcileBlock::Kind;
    switch (block.kind) {
        case B::declaration_unknown:
            return fmt::format("DeclarationUnknown({})", norvo_base::quoted(block.reason));
        case B::runtime_unknown:
            return fmt::format("RuntimeUnknown({})", norvo_base::quoted(block.reason));
        case B::detached_process:
            return fmt::format("DetachedProcess {{ pid: {} }}", optional_pid_text(block.pid));
        case B::unknown_owner:
            return fmt::format("UnknownOwner {{ pid: {} }}", optional_pid_text(block.pid));
        case B::loaded_without_declaration:
            break;
    }
    return fmt::format("LoadedWithoutDeclaration {{ pid: {} }}", optional_pid_text(block.pid));
}

std::string to_text(ReconcileAction const& action) {
    switch (action.kind) {
        case Kind::noop:
            return "Noop";
        case Kind::install:
            return "Install";
        case Kind::replace:
            return "Replace";
        case Kind::enable:
            return "Enable";
        case Kind::start:
            return "Start";
        case Kind::disable:
            return "Disable";
        case Kind::blocked:
            break;
    }
    // An action marked blocked but carrying no block prints "Blocked()" and does not read an empty
    // optional.
    return fmt::format("Blocked({})", action.block ? to_text(*action.block) : std::string());
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

}  // namespace norvo_lifecycle::reconcile

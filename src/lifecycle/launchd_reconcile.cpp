#include "lifecycle/launchd_reconcile.hpp"

#include <fmt/format.h>

#include "lifecycle/semantic_digest.hpp"

namespace norvo_lifecycle::launchd {

namespace {

using reconcile::ReconcileAction;
using Kind = ReconcileAction::Kind;

constexpr int observations = 20;

}  // namespace

std::expected<std::vector<std::string>, std::string> mutation_args(
    LaunchdScope const& scope, LaunchdOperation operation, std::string_view label,
    std::optional<std::string_view> plist_path) {
    if (auto ok = validate_label(label); !ok) {
        return std::unexpected(ok.error());
    }
    auto target = scope.target(label);
    switch (operation) {
        case LaunchdOperation::bootstrap:
            if (!plist_path) {
                return std::unexpected(std::string("launchd bootstrap requires a plist path"));
            }
            if (plist_path->empty() || !is_control_free(*plist_path)) {
                return std::unexpected(
                    std::string("launchd plist path must be non-empty and control-free"));
            }
            return std::vector<std::string>{"bootstrap", scope.domain(), std::string(*plist_path)};
        case LaunchdOperation::bootout:
            return std::vector<std::string>{"bootout", target};
        case LaunchdOperation::enable:
            return std::vector<std::string>{"enable", target};
        case LaunchdOperation::disable:
            return std::vector<std::string>{"disable", target};
        case LaunchdOperation::kickstart:
            break;
    }
    return std::vector<std::string>{"kickstart", "-k", target};
}

ReconcileAction classify_unit(reconcile::UnitSpec const& spec,
                              std::optional<LaunchdJobEvidence> const& evidence,
                              std::string_view expected_program,
                              std::optional<std::string> const& digest) {
    if (!evidence) {
        return reconcile::classify(spec, reconcile::UnitObservation{});
    }
    return reconcile::classify(spec, evidence->observation_for(digest, expected_program));
}

std::expected<ReconcileAction, std::string> classify_unit_from_plist(
    reconcile::UnitSpec const& spec, std::optional<LaunchdJobEvidence> const& evidence,
    std::string_view expected_program) {
    std::optional<std::string> digest;
    if (evidence && evidence->path) {
        auto d = semantic_digest(*evidence->path);
        if (!d) {
            return std::unexpected(std::move(d).error());
        }
        digest = std::move(*d);
    }
    return classify_unit(spec, evidence, expected_program, digest);
}

std::expected<LaunchdMutationPlan, std::string> mutation_plan(
    reconcile::UnitSpec const& spec, LaunchdScope const& scope, std::string_view label,
    std::string_view plist_path, std::string_view expected_program,
    std::optional<LaunchdJobEvidence> const& evidence) {
    auto action = classify_unit_from_plist(spec, evidence, expected_program);
    if (!action) {
        return std::unexpected(std::move(action).error());
    }
    std::vector<LaunchdOperation> operations;
    using Op = LaunchdOperation;
    switch (action->kind) {
        case Kind::noop:
        case Kind::blocked:
            break;
        case Kind::install:
            operations = {Op::enable, Op::bootstrap};
            break;
        case Kind::replace:
        case Kind::enable:
        case Kind::start:
            operations = {Op::bootout, Op::enable, Op::bootstrap};
            break;
        case Kind::disable:
            operations = {Op::bootout, Op::disable};
            break;
    }
    LaunchdMutationPlan plan{.action = *action};
    for (auto operation : operations) {
        auto args =
            mutation_args(scope, operation, label,
                          operation == Op::bootstrap ? std::optional<std::string_view>(plist_path)
                                                     : std::nullopt);
        if (!args) {
            return std::unexpected(std::move(args).error());
        }
        plan.commands.push_back(std::move(*args));
    }
    return plan;
}

std::expected<LaunchdReconcileResult, std::string> reconcile_with_lock(
    LaunchdTransport& transport, LaunchdInspector& inspector, Clock& clock,
    LaunchdScope const& scope, std::string_view label, reconcile::UnitSpec const& spec,
    std::string_view plist_path, std::string_view expected_program) {
    auto before = inspector.inspect(scope, label);
    if (!before) {
        return std::unexpected(std::move(before).error());
    }
    auto plan = mutation_plan(spec, scope, label, plist_path, expected_program, *before);
    if (!plan) {
        return std::unexpected(std::move(plan).error());
    }
    if (plan->commands.empty()) {
        auto action = plan->action;
        return LaunchdReconcileResult{
            .plan = std::move(*plan), .before = *before, .after = *before, .action = action};
    }
    for (std::size_t i = 0; i < plan->commands.size(); ++i) {
        auto ran = transport.execute(plan->commands[i]);
        if (ran) {
            continue;
        }
        auto post = inspector.inspect(scope, label);
        if (!post) {
            return std::unexpected(
                fmt::format("launchd command {} failed: {}; post-inspection failed: {}", i + 1,
                            ran.error(), post.error()));
        }
        return std::unexpected(fmt::format("launchd command {} failed: {}; post-state: {}", i + 1,
                                           ran.error(), debug_text(*post)));
    }

    std::optional<std::string> last_error;
    std::optional<ReconcileAction> last_action;
    for (int n = 1; n <= observations; ++n) {
        if (n > 1) {
            clock.sleep(tool_poll);
        }
        auto seen = inspector.inspect(scope, label);
        if (!seen) {
            last_error = std::move(seen).error();
            continue;
        }
        auto action = classify_unit_from_plist(spec, *seen, expected_program);
        if (!action) {
            return std::unexpected(std::move(action).error());
        }
        if (action->kind == Kind::noop) {
            return LaunchdReconcileResult{.plan = std::move(*plan),
                                          .before = std::move(*before),
                                          .after = std::move(*seen),
                                          .action = *action};
        }
        last_action = std::move(*action);
    }
    if (!last_action) {
        return std::unexpected(fmt::format("launchd postcondition could not be inspected: {}",
                                           last_error.value_or("")));
    }
    return std::unexpected(fmt::format("launchd postcondition was not converged: {}",
                                       reconcile::to_text(*last_action)));
}

}  // namespace norvo_lifecycle::launchd

/*
 * Turns the configured start-up policy into launchd property lists and launchd reconciliations.
 * Rendering and reconciling both load the config file, lay the request pairs over it and refuse a
 * systemd or windows manager before they derive anything. Rendering then builds a property list
 * and returns it as text or writes it out. Reconciling takes a property list by path, checks the
 * program's signature, and either reports a plan or applies one under the component's lock. Errors
 * travel as strings in std::expected, and the first one ends the call.
 */
#include "machine/service_lifecycle/macos_service.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "lifecycle/instance_lock.hpp"
#include "lifecycle/launchd_plist.hpp"
#include "lifecycle/launchd_proof.hpp"
#include "lifecycle/launchd_reconcile.hpp"
#include "lifecycle/reconcile_lock.hpp"
#include "lifecycle/semantic_digest.hpp"
#include "lifecycle/write_atomic.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/service_lifecycle/reconcile_owner.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::service_lifecycle {

namespace {

namespace launchd = norvo_lifecycle::launchd;
namespace reconcile = norvo_lifecycle::reconcile;
using norvo_lifecycle::platform::UnitComponent;

// The configured manager fills both the requested and the selected field, because this path
// compares enum values and resolves no backend.
std::string blocked_text(config::ServiceManager manager, std::string_view platform) {
    return fmt::format(
        "service manager selection blocked: requested={} selected={} state={} "
        "platform={}",
        config::display_name(manager), config::display_name(manager),
        config::display_name(config::ServiceManagerState::mismatch), platform);
}

// The launchd jobs are for launchd: a configured systemd or windows manager cannot have them.
std::expected<void, std::string> check_launchd_manager(config::EffectiveConfig const& effective) {
    // Any other configured value passes here; the platform profile is not consulted until a
    // backend is selected in reconcile_macos_service.
    auto manager = effective.config.service.manager;
    if (manager == config::ServiceManager::systemd || manager == config::ServiceManager::windows) {
        return std::unexpected(blocked_text(manager, "Launchd"));
    }
    return {};
}

// With `daemon` false the result is the gui policy, so callers must have checked the component
// name first.
MacosServicePolicy policy_of(config::EffectiveConfig const& effective, bool daemon) {
    auto const& c = effective.config;
    if (daemon) {
        // Restart depends on autostart too: autostart=false with restart=on_failure gives
        // run_at_load=false and restart_on_failure=false, so a job that is switched off is not
        // brought back by its restart policy.
        return MacosServicePolicy{
            .run_at_load = c.daemon.autostart,
            .restart_on_failure =
                c.daemon.autostart && c.daemon.restart == config::RestartPolicy::on_failure,
            .throttle_interval = 60};
    }
    // All three conditions must hold: enabled=true, autostart=true and launch=manual still gives
    // false. reconcile_macos_service repeats this expression for `wanted`; change both together,
    // or a property list rendered as off could be planned as enabled.
    bool const on =
        c.gui.enabled && c.gui.autostart && c.gui.launch != config::GuiLaunchMode::manual;
    return MacosServicePolicy{.run_at_load = on, .restart_on_failure = on, .throttle_interval = 10};
}

std::string text_of(std::filesystem::path const& path) {
    return norvo_base::utf8::lossy(path.native());
}

}  // namespace

std::expected<config::EffectiveConfig, std::string> effective_policy(
    std::filesystem::path const& config, std::span<std::string const> request) {
    // The pairs are parsed before the file is loaded, so a malformed pair is the error reported
    // even when the config cannot be loaded either.
    auto parsed = config::StartupRequest::from_pairs(request);
    if (!parsed) {
        return std::unexpected(std::move(parsed).error());
    }
    auto loaded = config::load_with_metadata(config);
    if (!loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    // The default-constructed overrides keep the result dependent on the file and the pairs alone.
    return loaded->effective_with_request(config::StartupOverrides{}, *parsed);
}

std::expected<void, std::string> check_manager(config::EffectiveConfig const& effective,
                                               config::PlatformProfile const& profile) {
    auto resolution = config::resolve_service(effective.config.service, profile);
    // Every state except `selected` becomes an error. Unlike check_launchd_manager, the outcome
    // depends on the profile, whose own manager is printed as the platform; reconcile_systemd
    // relies on this check.
    if (resolution.state == config::ServiceManagerState::selected) {
        return {};
    }
    return std::unexpected(fmt::format(
        "service manager selection blocked: requested={} selected={} state={} platform={}",
        config::display_name(resolution.requested_manager),
        norvo_lifecycle::platform::display_name(resolution.selected_manager),
        config::display_name(resolution.state),
        norvo_lifecycle::platform::display_name(profile.service_manager)));
}

std::expected<MacosServicePolicy, std::string> macos_service_policy(
    std::filesystem::path const& config, std::string_view component,
    std::span<std::string const> request, ServiceContext const&) {
    // The checks run in a fixed order: pairs and config, then manager, then component name. With
    // several things wrong, the earliest in that order is reported.
    auto effective = effective_policy(config, request);
    if (!effective) {
        return std::unexpected(std::move(effective).error());
    }
    if (auto ok = check_launchd_manager(*effective); !ok) {
        return std::unexpected(std::move(ok).error());
    }
    // policy_of treats whatever is not the daemon as the gui, so without this check a misspelt
    // name would quietly receive the gui policy.
    if (component != "daemon" && component != "gui") {
        return std::unexpected(fmt::format("unsupported macOS service component `{}`", component));
    }
    return policy_of(*effective, component == "daemon");
}

std::expected<std::string, std::string> render_macos_service(std::filesystem::path const& config,
                                                             RenderRequest const& request,
                                                             std::span<std::string const> pairs,
                                                             ServiceContext const& context) {
    auto policy = macos_service_policy(config, request.component, pairs, context);
    if (!policy) {
        return std::unexpected(std::move(policy).error());
    }
    // The component was already checked by macos_service_policy, so "not gui" can only mean
    // "daemon" from here on.
    bool const gui = request.component == "gui";
    // A component that is switched off still gets a property list, with run_at_load=false, rather
    // than an error. Standard output and standard error share the one log file.
    launchd::LaunchdPlistSpec spec{.label = request.label,
                                   .program_arguments = {text_of(request.program)},
                                   .run_at_load = policy->run_at_load,
                                   .restart_on_failure = policy->restart_on_failure,
                                   .throttle_interval = policy->throttle_interval,
                                   .stdout_path = request.log,
                                   .stderr_path = request.log};
    // The gui's command line becomes `program --background --config-dir <config>`, naming the same
    // folder the policy was loaded from, while the daemon's is just `program run`. The Aqua
    // session type ties the gui job to a graphical login.
    if (gui) {
        spec.program_arguments.insert(spec.program_arguments.end(),
                                      {"--background", "--config-dir", text_of(config)});
        spec.session_type = "Aqua";
        spec.bundle_identifier = request.label;
        spec.process_type = "Interactive";
    } else {
        spec.program_arguments.emplace_back("run");
    }
    // Rendering comes before the dry-run branch, so a dry run meets the same render errors as a
    // real one but leaves the output path untouched.
    auto text = launchd::render_plist(spec);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    if (request.dry_run) {
        return fmt::format("# component={} label={} enabled={} output={}\n{}", request.component,
                           request.label, policy->run_at_load, text_of(request.output), *text);
    }
    if (auto wrote = norvo_lifecycle::write_atomic(request.output, *text); !wrote) {
        return std::unexpected(wrote.error().display());
    }
    return fmt::format("rendered component={} label={} enabled={} output={}", request.component,
                       request.label, policy->run_at_load, text_of(request.output));
}

std::expected<ReconcileReport, std::string> reconcile_macos_service(
    norvo_platform::Facts const& facts, ReconcileRequest const& request,
    std::span<std::string const> pairs, ServiceContext& context) {
    auto effective = effective_policy(facts.dirs.config, pairs);
    if (!effective) {
        return std::unexpected(std::move(effective).error());
    }
    if (auto ok = check_launchd_manager(*effective); !ok) {
        return std::unexpected(std::move(ok).error());
    }
    auto const& c = effective->config;
    // The starting values are placeholders: each accepted name sets `wanted`, and an unknown name
    // returns before either variable is used.
    UnitComponent component = UnitComponent::daemon;
    bool wanted = false;
    if (request.component == "daemon") {
        wanted = c.daemon.autostart;
    } else if (request.component == "gui") {
        component = UnitComponent::gui;
        wanted = c.gui.enabled && c.gui.autostart && c.gui.launch != config::GuiLaunchMode::manual;
    } else {
        return std::unexpected(fmt::format(
            "unsupported macOS service component `{}`; use `daemon` or `gui`", request.component));
    }
    // The selection serves only as a gate for this platform, scope and component; its value is not
    // read later, and the launchd scope is worked out separately below.
    auto selection = norvo_lifecycle::platform::select_service_backend(
        context.profile.service_manager, config::ServiceManagerKind::launchd, c.service.scope,
        component);
    if (!selection) {
        return std::unexpected(std::move(selection).error());
    }
    // Verification precedes both the plan and the apply branch, so a program that fails it gets no
    // launchd inspection or change in either mode.
    auto requirement = launchd::verify_code_signature(context.tools, request.program);
    if (!requirement) {
        return std::unexpected(std::move(requirement).error());
    }
    auto const signature = launchd::signature_display(*requirement);
    // The digest comes from the property list at the requested path. Nothing is rendered here, so
    // a changed policy reaches that file only through a separate render.
    auto digest = norvo_lifecycle::semantic_digest(request.plist);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    reconcile::UnitSpec spec{.name = request.label,
                             .program = request.program,
                             .digest = *digest,
                             .component = component,
                             .enabled = wanted};
    // The system scope holds unless the config asks for user scope, which needs a user id: uid 501
    // gives gui(501). Without an id the call fails rather than falling back to the system scope.
    launchd::LaunchdScope scope = launchd::LaunchdScope::system();
    if (c.service.scope == config::ServiceScope::user) {
        if (!facts.uid) {
            return std::unexpected(std::string("no user id on this system"));
        }
        scope = launchd::LaunchdScope::gui(*facts.uid);
    }
    auto const plist = text_of(request.plist);
    auto const program = text_of(request.program);
    if (request.apply) {
        // The lock must stay a named local: it lives to the end of this block and so covers the
        // whole reconciliation.
        auto lock = take_reconcile_lock(facts, request.component);
        if (!lock) {
            return std::unexpected(std::move(lock).error());
        }
        launchd::SystemLaunchd system(context.tools);
        // One SystemLaunchd object fills both of the first two roles. The clock is dereferenced,
        // so the context must supply one.
        auto result = launchd::reconcile_with_lock(system, system, *context.tools.clock, scope,
                                                   request.label, spec, plist, program);
        if (!result) {
            return std::unexpected(std::move(result).error());
        }
        // The report's `action` is what was planned; the outcome after the run appears only in the
        // text, as `after`.
        return ReconcileReport{
            .action = result->plan.action,
            .text = fmt::format("component={} label={} scope={} signature={} action={} after={}",
                                request.component, request.label, scope.debug_text(), signature,
                                reconcile::to_text(result->plan.action),
                                reconcile::to_text(result->action))};
    }
    // Planning takes no lock, so the state may change after the report. An apply does not reuse
    // this plan; it takes its own from reconcile_with_lock.
    auto evidence =
        launchd::inspect_optional_with_process_proof(context.tools, scope, request.label, true);
    if (!evidence) {
        return std::unexpected(std::move(evidence).error());
    }
    auto plan = launchd::mutation_plan(spec, scope, request.label, plist, program, *evidence);
    if (!plan) {
        return std::unexpected(std::move(plan).error());
    }
    auto text = fmt::format("component={} label={} scope={} signature={} enabled={} action={}",
                            request.component, request.label, scope.debug_text(), signature, wanted,
                            reconcile::to_text(plan->action));
    // Arguments are joined with single spaces and no quoting, for reading rather than pasting. A
    // plan without commands leaves just the summary line.
    for (auto const& command : plan->commands) {
        text += fmt::format("\n  launchctl {}", fmt::join(command, " "));
    }
    return ReconcileReport{.action = plan->action, .text = std::move(text)};
}

}  // namespace norvo_machine::service_lifecycle

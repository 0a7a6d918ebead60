/*
 * Dispatches one service subcommand to its handler, which writes its report to run.out and returns
 * 0, or returns an error string and writes no report. The macOS handlers take their policy, and
 * for the plain render and reconcile their whole result, from the macOS service functions. The
 * generation render builds its own command line around a launcher. Systemd reconciliation is
 * carried out here from start to end: validate, lock when applying, inspect, plan, execute, then
 * poll until the unit needs no further action.
 */
#include "machine/service_lifecycle/service_command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "lifecycle/launchd_plist.hpp"
#include "lifecycle/semantic_digest.hpp"
#include "lifecycle/systemd_unit.hpp"
#include "lifecycle/write_atomic.hpp"
#include "machine/service_lifecycle/macos_service.hpp"
#include "machine/service_lifecycle/reconcile_owner.hpp"

namespace norvo_machine::service_lifecycle {

namespace {

namespace launchd = norvo_lifecycle::launchd;
namespace reconcile = norvo_lifecycle::reconcile;
namespace systemd = norvo_lifecycle::systemd;
namespace platform = norvo_lifecycle::platform;
using Result = std::expected<int, std::string>;

std::string text_of(std::filesystem::path const& path) {
    return norvo_base::utf8::lossy(path.native());
}

bool is_absolute_path(std::filesystem::path const& path) {
    // The empty test must come first, because front() on an empty string is undefined.
    return !path.empty() && path.native().front() == '/';
}

// Whether `inner` lies inside `root` by whole components.
bool inside(std::filesystem::path const& root, std::filesystem::path const& inner) {
    // Normalising is purely lexical: `/opt/n/../x` is compared as `/opt/x`, and neither path has
    // to exist.
    auto r = root.lexically_normal();
    auto i = inner.lexically_normal();
    auto ri = r.begin();
    auto ii = i.begin();
    for (; ri != r.end(); ++ri, ++ii) {
        if (ri->empty()) {
            continue;  // the trailing empty part of "/opt/n/"
        }
        // Comparing components instead of characters keeps `/opt/n2/bin` out of `/opt/n`, which a
        // string prefix test would let in. An inner path equal to the root counts as inside.
        if (ii == i.end() || *ri != *ii) {
            return false;
        }
    }
    return true;
}

bool traversal_free(std::filesystem::path const& executable) {
    if (executable.empty() || executable.native().front() == '/') {
        return false;
    }
    // The path is examined as written, without normalising, so `a/../b` is refused even though it
    // stays below its start. Only a whole `..` component counts: `a..b` is accepted.
    for (auto const& part : executable) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

Result render_macos(norvo_platform::Facts const& facts,
                    cli::ServiceCommand::RenderMacos const& options, ServiceRun& run) {
    auto text = render_macos_service(facts.dirs.config,
                                     RenderRequest{.component = options.component,
                                                   .label = options.label,
                                                   .output = options.output,
                                                   .program = options.program,
                                                   .log = options.log,
                                                   .dry_run = options.dry_run},
                                     options.request, run.context);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    run.out << *text << '\n';
    return 0;
}

Result render_generation(norvo_platform::Facts const& facts,
                         cli::ServiceCommand::RenderMacosGeneration const& options,
                         ServiceRun& run) {
    // Generations use their own component names, mapped here to the service names the policy
    // understands. The original word is kept for the launcher's arguments and the report, and
    // `daemon` or `gui` is refused at this point.
    std::string service_component;
    if (options.component == "machine") {
        service_component = "daemon";
    } else if (options.component == "app") {
        service_component = "gui";
    } else {
        return std::unexpected(fmt::format(
            "unsupported generation component `{}`; use `machine` or `app`", options.component));
    }
    // Sharing the policy function with the plain render gives both kinds of property list the same
    // start, restart and throttle settings for the same config.
    auto policy =
        macos_service_policy(facts.dirs.config, service_component, options.request, run.context);
    if (!policy) {
        return std::unexpected(std::move(policy).error());
    }
    // Both must be absolute before the containment check, which compares components and knows no
    // working directory.
    if (!is_absolute_path(options.root) || !is_absolute_path(options.launcher)) {
        return std::unexpected(std::string("generation root and launcher must be absolute paths"));
    }
    if (!inside(options.root, options.launcher)) {
        return std::unexpected(
            std::string("generation launcher must be inside the installation root"));
    }
    // The executable stays relative because it is handed to the launcher beside `--root`, as
    // written, and not joined to the root here.
    if (!traversal_free(options.executable)) {
        return std::unexpected(
            std::string("generation executable must be a non-empty relative traversal-free path"));
    }
    // One argument that fails the check refuses the whole render, before anything is printed or
    // written.
    for (auto const& argument : options.target_args) {
        if (!launchd::is_control_free(argument)) {
            return std::unexpected(std::string("generation target arguments must be control-free"));
        }
    }
    // launchd starts the launcher, not the target. For component `app`, executable `bin/app` and
    // one target argument `-v`, the list is: launcher, `--root`, root, `--component`, `app`,
    // `--executable`, `bin/app`, `--`, `-v`.
    std::vector<std::string> arguments{
        text_of(options.launcher), "--root",       text_of(options.root),      "--component",
        options.component,         "--executable", text_of(options.executable)};
    // The separator keeps target arguments that begin with a dash apart from the launcher's own
    // options; with no target arguments it is left out.
    if (!options.target_args.empty()) {
        arguments.emplace_back("--");
        arguments.insert(arguments.end(), options.target_args.begin(), options.target_args.end());
    }
    launchd::LaunchdPlistSpec spec{.label = options.label,
                                   .program_arguments = std::move(arguments),
                                   .run_at_load = policy->run_at_load,
                                   .restart_on_failure = policy->restart_on_failure,
                                   .throttle_interval = policy->throttle_interval,
                                   .stdout_path = options.log,
                                   .stderr_path = options.log};
    // These are the same session settings the plain gui render uses. The `--background` and
    // `--config-dir` arguments are not added here, so they appear only if the caller lists them as
    // target arguments.
    if (options.component == "app") {
        spec.session_type = "Aqua";
        spec.bundle_identifier = options.label;
        spec.process_type = "Interactive";
    }
    auto text = launchd::render_plist(spec);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    // A dry run has passed every check and the rendering by now; it differs only in printing the
    // text where the real run writes the file.
    if (options.dry_run) {
        run.out << fmt::format("# generation-component={} label={} enabled={} output={}\n{}\n",
                               options.component, options.label, policy->run_at_load,
                               text_of(options.output), *text);
        return 0;
    }
    if (auto wrote = norvo_lifecycle::write_atomic(options.output, *text); !wrote) {
        return std::unexpected(wrote.error().display());
    }
    run.out << fmt::format("rendered generation component={} label={} enabled={} output={}\n",
                           options.component, options.label, policy->run_at_load,
                           text_of(options.output));
    return 0;
}

Result reconcile_macos(norvo_platform::Facts const& facts,
                       cli::ServiceCommand::ReconcileMacos const& options, ServiceRun& run) {
    auto report = reconcile_macos_service(facts,
                                          ReconcileRequest{.component = options.component,
                                                           .label = options.label,
                                                           .plist = options.plist,
                                                           .program = options.program,
                                                           .apply = options.apply},
                                          options.request, run.context);
    if (!report) {
        return std::unexpected(std::move(report).error());
    }
    run.out << report->text << '\n';
    return 0;
}

// One inspection, its observed digest and the classification of the wanted unit.
std::expected<reconcile::ReconcileAction, std::string> observe(
    systemd::SystemSystemd const& transport, reconcile::UnitSpec const& spec,
    std::filesystem::path const& program) {
    // Evidence is gathered afresh on each call, so the polling in reconcile_systemd judges the
    // unit's current state and not the evidence its plan was built from.
    auto evidence = transport.inspect();
    if (!evidence) {
        return std::unexpected(std::move(evidence).error());
    }
    auto digest = systemd::observed_semantic_digest(*evidence);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    return systemd::classify_unit(spec, *evidence, program, *digest);
}

Result reconcile_systemd(norvo_platform::Facts const& facts,
                         cli::ServiceCommand::ReconcileSystemd const& options, ServiceRun& run) {
    auto effective = effective_policy(facts.dirs.config, options.request);
    if (!effective) {
        return std::unexpected(std::move(effective).error());
    }
    // Policy, manager, component, backend and digest are all settled before the lock is taken, so
    // a request that fails these checks does not hold up another reconciler.
    auto const& profile = run.context.profile;
    if (auto ok = check_manager(*effective, profile); !ok) {
        return std::unexpected(std::move(ok).error());
    }
    auto const& c = effective->config;
    platform::UnitComponent component = platform::UnitComponent::daemon;
    bool enabled = false;
    if (options.component == "daemon") {
        enabled = c.daemon.autostart;
    } else if (options.component == "gui") {
        component = platform::UnitComponent::gui;
        // This is the condition policy_of applies to the launchd gui job; keep the two alike so
        // that a config means the same on both platforms.
        enabled = c.gui.enabled && c.gui.autostart && c.gui.launch != config::GuiLaunchMode::manual;
    } else {
        return std::unexpected(
            fmt::format("unsupported systemd service component `{}`; use `daemon` or `gui`",
                        options.component));
    }
    // The profile's manager is passed as both the platform's and the requested one, since
    // check_manager has already turned away a config that does not resolve on this platform.
    auto selection = platform::select_service_backend(
        profile.service_manager, profile.service_manager, c.service.scope, component);
    if (!selection) {
        return std::unexpected(std::move(selection).error());
    }
    // Passing check_manager means only that the manager suits the platform, not that it is
    // systemd, so any other backend is stopped before a systemctl transport is made.
    if (selection->backend != platform::ServiceBackend::systemd) {
        return std::unexpected(fmt::format("systemd reconciler cannot use selected backend {}",
                                           platform::display_name(selection->backend)));
    }
    auto digest = norvo_lifecycle::semantic_digest(options.unit_file);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    reconcile::UnitSpec spec{.name = options.unit,
                             .program = options.program,
                             .digest = *digest,
                             .component = component,
                             .enabled = enabled};
    auto const scope = platform::display_name(selection->scope);

    // Declared outside the branch so that an apply holds the lock until the function returns,
    // through inspection, commands and polling. Inside the branch it would be released before the
    // first inspection. Planning leaves it empty.
    std::optional<norvo_lifecycle::InstanceLock> lock;
    if (options.apply) {
        auto taken = take_reconcile_lock(facts, options.component);
        if (!taken) {
            return std::unexpected(std::move(taken).error());
        }
        lock.emplace(std::move(*taken));
    }
    auto transport = systemd::SystemSystemd::make(run.context.tools, *selection, options.unit);
    if (!transport) {
        return std::unexpected(std::move(transport).error());
    }
    // For an apply this inspection must follow the lock; otherwise another reconciler could change
    // the unit between the evidence and the plan built on it.
    auto evidence = transport->inspect();
    if (!evidence) {
        return std::unexpected(std::move(evidence).error());
    }
    auto plan = systemd::mutation_plan(spec, *selection, options.unit, options.program, *evidence);
    if (!plan) {
        return std::unexpected(std::move(plan).error());
    }
    // Planning ends here, having inspected the unit but executed nothing.
    if (!options.apply) {
        run.out << fmt::format("component={} unit={} scope={} enabled={} action={}\n",
                               options.component, options.unit, scope, enabled,
                               reconcile::to_text(plan->action));
        for (auto const& command : plan->commands) {
            run.out << fmt::format("  systemctl {}\n", fmt::join(command, " "));
        }
        return 0;
    }

    // With no commands to run, this value stands and the planned action is also reported as the
    // state after, without a second inspection.
    auto after = plan->action;
    if (!plan->commands.empty()) {
        // Commands run in plan order and stop at the first failure; those already done are not
        // undone. The error counts from 1, so a failure at i=1 is reported as command 2.
        for (std::size_t i = 0; i < plan->commands.size(); ++i) {
            auto ran = transport->execute(plan->commands[i]);
            if (ran) {
                continue;
            }
            // As earlier commands may have taken effect, the error carries the state the unit was
            // left in. If that inspection fails as well, both reasons are given so the command's
            // own error is not lost.
            auto post = transport->inspect();
            if (!post) {
                return std::unexpected(
                    fmt::format("systemd command {} failed: {}; post-inspection failed: {}", i + 1,
                                ran.error(), post.error()));
            }
            return std::unexpected(fmt::format("systemd command {} failed: {}; post-state: {}",
                                               i + 1, ran.error(), systemd::debug_text(*post)));
        }
        // Successful commands do not prove the result: the unit is classified again against the
        // same spec, and only `noop` counts as converged.
        auto seen = observe(*transport, spec, options.program);
        if (!seen) {
            return std::unexpected(std::move(seen).error());
        }
        // Allows 20 pauses and so at most 21 observations, counting the one before the loop. The
        // limit is tested after the latest observation, so a unit that converges on the 21st still
        // succeeds. An observation that fails ends the wait at once and is not retried.
        for (int pause = 0; seen->kind != reconcile::ReconcileAction::Kind::noop; ++pause) {
            if (pause == 20) {
                return std::unexpected(fmt::format("systemd postcondition was not converged: {}",
                                                   reconcile::to_text(*seen)));
            }
            run.context.tools.clock->sleep(norvo_lifecycle::tool_poll);
            seen = observe(*transport, spec, options.program);
            if (!seen) {
                return std::unexpected(std::move(seen).error());
            }
        }
        // The loop is left normally only on `noop`, so that is what `after` reports once commands
        // have run.
        after = *seen;
    }
    run.out << fmt::format("component={} unit={} scope={} action={} after={}\n", options.component,
                           options.unit, scope, reconcile::to_text(plan->action),
                           reconcile::to_text(after));
    return 0;
}

}  // namespace

std::expected<int, std::string> service_command(norvo_platform::Facts const& facts,
                                                cli::ServiceCommand const& command,
                                                ServiceRun& run) {
    using C = cli::ServiceCommand;

    // Has one overload for each subcommand it handles; a new alternative in the variant will not
    // compile until it gets a handler here. The references it holds need to last only for the
    // visit.
    struct V {
        norvo_platform::Facts const& facts;
        ServiceRun& run;

        Result operator()(C::RenderMacos const& o) const { return render_macos(facts, o, run); }

        Result operator()(C::RenderMacosGeneration const& o) const {
            return render_generation(facts, o, run);
        }

        Result operator()(C::ReconcileMacos const& o) const {
            return reconcile_macos(facts, o, run);
        }

        Result operator()(C::UpdateMacosSingleFile const& o) const {
            // A journal path given on the command line wins; otherwise the file sits in the config
            // folder.
            auto journal = o.journal.value_or(facts.dirs.config / "update-journal.json");
            // An empty std::function throws when called, so its absence is turned into an ordinary
            // error first.
            if (!run.single_file_update) {
                return std::unexpected(
                    std::string("service update-macos-single-file is not available in this build"));
            }
            return run.single_file_update(o, journal);
        }

        Result operator()(C::UpdateLinuxSingleFile const& o) const {
            // The journal path is formed as for the macOS update; no systemd updater exists.
            auto journal = o.journal.value_or(facts.dirs.config / "update-journal.json");
            (void)journal;
            return std::unexpected(std::string(
                "service update-linux-single-file is not available in this build; use `norvo "
                "update`"));
        }

        Result operator()(C::ReconcileSystemd const& o) const {
            return reconcile_systemd(facts, o, run);
        }
    };

    return std::visit(V{facts, run}, command.value);
}

}  // namespace norvo_machine::service_lifecycle

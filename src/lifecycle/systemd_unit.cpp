/*
 * Reads the state of a systemd unit through systemctl and plans the commands that bring it to the
 * wanted state. SystemSystemd::inspect runs the query, parse_show turns its lines into evidence,
 * and the program of the main process is added from /proc. mutation_plan digests the unit file
 * named in that evidence, has classify_unit choose an action and turns the action into argument
 * lists. Planning runs none of these commands; SystemSystemd::execute runs one list per call.
 */
#include "lifecycle/systemd_unit.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "lifecycle/launchd_plist.hpp"
#include "lifecycle/semantic_digest.hpp"
#include "platform/os_error.hpp"
#include "platform/sys_capture.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_lifecycle::systemd {

namespace {

using reconcile::ReconcileAction;
using Kind = ReconcileAction::Kind;

// Bytes that are not UTF-8 are replaced before quoting, so the text is for messages and may not
// lead back to the same path.
std::string optional_path(std::optional<std::filesystem::path> const& path) {
    return path ? fmt::format("Some({})",
                              norvo_base::quoted(norvo_base::utf8::lossy(path->native())))
                : std::string("None");
}

std::string joined(std::vector<std::string> const& args) {
    return fmt::format("{}", fmt::join(args, " "));
}

}  // namespace

// Turns the load state into absent, present or unknown. The digest must be that of the file at
// fragment_path. Without a path or a digest, a loaded or masked unit is unknown, which classify
// answers with a block.
reconcile::DeclarationState SystemdUnitEvidence::declaration(
    std::optional<std::string> const& digest) const {
    if (load_state == "loaded" || load_state == "masked") {
        if (digest && fragment_path) {
            // The prefix keeps the value from matching a plain hexadecimal digest. A wanted unit
            // that is not blocked is then replaced, even if its file already holds the wanted
            // text, and the plan for that begins with daemon-reload.
            if (need_daemon_reload) {
                // systemd still runs the text it loaded, which is not the file's any more.
                return reconcile::DeclarationPresent{"stale:" + *digest};
            }
            return reconcile::DeclarationPresent{*digest};
        }
        return reconcile::DeclarationUnknown{"systemd declaration identity was not proven"};
    }
    // Absence needs every property to agree. A unit that is not found but still has a process, a
    // path or an enabled state falls through to unknown, so it is blocked and not installed over.
    if (load_state == "not-found" && active_state == "inactive" && sub_state == "dead" &&
        !main_pid && !fragment_path && !program &&
        (unit_file_state.empty() || unit_file_state == "disabled")) {
        return reconcile::DeclarationAbsent{};
    }
    return reconcile::DeclarationUnknown{
        fmt::format("unsupported systemd LoadState {}", load_state)};
}

reconcile::RuntimeState SystemdUnitEvidence::runtime(reconcile::ProcessOwner owner) const {
    // A unit can be in these states without a main process. Evidence from inspect then has no
    // program either, so observation_for reports an unknown owner and classify blocks with no pid.
    if (active_state == "active" || active_state == "reloading" || active_state == "activating") {
        return reconcile::RuntimeRunning{.pid = main_pid, .owner = owner};
    }
    // A main pid on an inactive or failed unit contradicts the state, so it counts as unknown. A
    // unit that is "deactivating" also ends up there, and stays blocked until it settles.
    if ((active_state == "inactive" || active_state == "failed") && !main_pid) {
        return reconcile::RuntimeStopped{};
    }
    return reconcile::RuntimeUnknown{
        fmt::format("unsupported systemd ActiveState {} (SubState={})", active_state, sub_state)};
}

reconcile::UnitObservation SystemdUnitEvidence::observation_for(
    std::optional<std::string> const& digest, std::filesystem::path const& expected) const {
    // The paths are compared as text and links are not resolved. The program read from /proc is
    // already a resolved path, so the expected path must be given in resolved form too, or the
    // unit's own process counts as of unknown owner.
    auto owner = program && reconcile::same_path(program->native(), expected.native())
                     ? reconcile::ProcessOwner::declared
                     : reconcile::ProcessOwner::unknown;
    return reconcile::UnitObservation{.declaration = declaration(digest),
                                      .runtime = runtime(owner)};
}

std::string SystemdUnitEvidence::debug_text() const {
    return fmt::format(
        "SystemdUnitEvidence {{ load_state: {}, active_state: {}, sub_state: {}, main_pid: {}, "
        "fragment_path: {}, unit_file_state: {}, program: {}, need_daemon_reload: {} }}",
        norvo_base::quoted(load_state), norvo_base::quoted(active_state),
        norvo_base::quoted(sub_state), reconcile::optional_pid_text(main_pid),
        optional_path(fragment_path), norvo_base::quoted(unit_file_state), optional_path(program),
        need_daemon_reload);
}

std::string debug_text(std::optional<SystemdUnitEvidence> const& evidence) {
    return evidence ? fmt::format("Some({})", evidence->debug_text()) : std::string("None");
}

// Reads "Key=value" lines in any order. Unknown keys and lines without "=" are skipped, a repeated
// key takes its last value, and a property that does not appear leaves its field at the initial
// value. Only a bad MainPID fails the parse. The program field is not filled here; inspect does
// that.
std::expected<SystemdUnitEvidence, std::string> parse_show(std::string_view text) {
    SystemdUnitEvidence evidence;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Splits at the first "=", so a value may contain further ones.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        if (key == "LoadState") {
            evidence.load_state = std::string(value);
        } else if (key == "ActiveState") {
            evidence.active_state = std::string(value);
        } else if (key == "SubState") {
            evidence.sub_state = std::string(value);
        } else if (key == "UnitFileState") {
            evidence.unit_file_state = std::string(value);
        } else if (key == "FragmentPath") {
            // An empty value means that the unit has no file, which must stay distinct from a
            // present path: declaration and observed_semantic_digest both test for it.
            evidence.fragment_path =
                value.empty() ? std::nullopt : std::optional<std::filesystem::path>(value);
        } else if (key == "NeedDaemonReload") {
            evidence.need_daemon_reload = value == "yes";
        } else if (key == "MainPID") {
            std::uint64_t pid = 0;
            // Ten digits are enough for the largest 32-bit number, 4294967295. Bounding the length
            // first also keeps the 64-bit sum below from overflowing.
            if (value.empty() || value.size() > 10) {
                return std::unexpected(fmt::format("invalid systemd MainPID {}", value));
            }
            for (char c : value) {
                if (c < '0' || c > '9') {
                    return std::unexpected(fmt::format("invalid systemd MainPID {}", value));
                }
                pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // Ten digits can still be too large: 4294967296 passes the length test and is refused
            // here, before the cast would cut it to 0.
            if (pid > 0xFFFFFFFFull) {
                return std::unexpected(fmt::format("invalid systemd MainPID {}", value));
            }
            // systemd prints 0 for a unit without a main process, so 0 becomes no pid and is not
            // looked up in /proc.
            evidence.main_pid = pid == 0
                                    ? std::nullopt
                                    : std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid));
        }
    }
    return evidence;
}

std::string_view word(SystemdOperation operation) {
    switch (operation) {
        case SystemdOperation::daemon_reload:
            return "daemon-reload";
        case SystemdOperation::enable:
            return "enable";
        case SystemdOperation::disable:
            return "disable";
        case SystemdOperation::start:
            return "start";
        case SystemdOperation::stop:
            return "stop";
        case SystemdOperation::restart:
            break;
    }
    return "restart";
}

// The name becomes an argument of systemctl. A leading "-" would be read as an option, and a slash
// would make it a path and not a unit name.
Text validate_unit(std::string_view unit) {
    if (unit.empty() || unit.front() == '-' || !launchd::is_control_free(unit) ||
        unit.find('/') != std::string_view::npos) {
        return std::unexpected(
            std::string("systemd unit name must be non-empty, relative, and control-free"));
    }
    return {};
}

// Builds the query whose output parse_show reads. The system manager is what systemctl talks to by
// default, so only the user scope needs a flag.
std::expected<std::vector<std::string>, std::string> show_args(ServiceScope scope,
                                                               std::string_view unit) {
    if (auto ok = validate_unit(unit); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<std::string> args;
    if (scope == ServiceScope::user) {
        args.emplace_back("--user");
    }
    args.emplace_back("show");
    args.emplace_back("--no-pager");
    // parse_show can fill only what is asked for here, so a property it is to read must also be in
    // this list.
    args.push_back(fmt::format("--property={}", shown_properties));
    args.emplace_back(unit);
    return args;
}

std::expected<std::vector<std::string>, std::string> mutation_args(
    ServiceScope scope, SystemdOperation operation, std::optional<std::string_view> unit) {
    // A reload concerns the whole manager, so a unit given with it is refused and not silently
    // dropped.
    if (operation == SystemdOperation::daemon_reload && unit) {
        return std::unexpected(std::string("systemd daemon-reload does not accept a unit name"));
    }
    // The other operations act on one unit. Its name is checked here as well as in mutation_plan,
    // since this function can be called on its own.
    if (operation != SystemdOperation::daemon_reload) {
        if (!unit) {
            return std::unexpected(fmt::format("systemd {} requires a unit name", word(operation)));
        }
        if (auto ok = validate_unit(*unit); !ok) {
            return std::unexpected(ok.error());
        }
    }
    std::vector<std::string> args;
    if (scope == ServiceScope::user) {
        args.emplace_back("--user");
    }
    args.emplace_back(word(operation));
    if (unit) {
        args.emplace_back(*unit);
    }
    return args;
}

// Success with an empty optional means that there is no file to digest; an error means that a file
// is named but could not be read. The error ends mutation_plan, while a missing digest goes on to
// declaration and leaves a loaded unit unknown.
std::expected<std::optional<std::string>, std::string> observed_semantic_digest(
    std::optional<SystemdUnitEvidence> const& evidence) {
    if (!evidence || !evidence->fragment_path) {
        return std::optional<std::string>{};
    }
    auto digest = semantic_digest(*evidence->fragment_path);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    return std::optional<std::string>(std::move(*digest));
}

ReconcileAction classify_unit(reconcile::UnitSpec const& spec,
                              std::optional<SystemdUnitEvidence> const& evidence,
                              std::filesystem::path const& expected,
                              std::optional<std::string> const& digest) {
    // No evidence stands for a unit the manager does not know. The default observation is absent
    // and stopped, so a wanted unit is installed and an unwanted one is left alone.
    if (!evidence) {
        return reconcile::classify(spec, reconcile::UnitObservation{});
    }
    return reconcile::classify(spec, evidence->observation_for(digest, expected));
}

// Checks that the selection fits the unit before it reads the unit file, then decides and builds
// the commands in the order they must run. No command writes the unit file, so for an install or a
// replace the new file must be in place before the first one runs.
std::expected<SystemdMutationPlan, std::string> mutation_plan(
    reconcile::UnitSpec const& spec, BackendSelection const& selection, std::string_view unit,
    std::filesystem::path const& expected, std::optional<SystemdUnitEvidence> const& evidence) {
    if (selection.component != spec.component) {
        return std::unexpected(fmt::format(
            "systemd selection component {} does not match unit component {}",
            platform::display_name(selection.component), platform::display_name(spec.component)));
    }
    if (selection.backend != platform::ServiceBackend::systemd) {
        return std::unexpected(fmt::format("systemd planner cannot consume {} backend selection",
                                           platform::display_name(selection.backend)));
    }
    if (auto ok = validate_unit(unit); !ok) {
        return std::unexpected(ok.error());
    }
    auto digest = observed_semantic_digest(evidence);
    if (!digest) {
        return std::unexpected(std::move(digest).error());
    }
    auto action = classify_unit(spec, evidence, expected, *digest);
    using Op = SystemdOperation;
    std::vector<Op> operations;
    switch (action.kind) {
        case Kind::install:
            // The reload comes first so that systemd knows the new unit file by the time the unit
            // is enabled and started.
            operations = {Op::daemon_reload, Op::enable, Op::start};
            break;
        case Kind::replace:
            // A start would leave a running process as it is, with the old declaration. A restart
            // replaces it, and also starts a unit that was stopped.
            operations = {Op::daemon_reload, Op::enable, Op::restart};
            break;
        case Kind::enable:
            // No reload is needed: the digest matched, which it cannot do while systemd asks for a
            // reload.
            operations = {Op::enable, Op::start};
            break;
        case Kind::start:
            operations = {Op::start};
            break;
        case Kind::disable:
            // Disabling only keeps the unit from being started automatically later; the running
            // process has to be stopped by a command of its own.
            operations = {Op::stop, Op::disable};
            break;
        // Both give an empty command list, so a caller must look at the plan's action to tell a
        // settled unit from a blocked one.
        case Kind::noop:
        case Kind::blocked:
            break;
    }
    SystemdMutationPlan plan{.action = std::move(action)};
    for (auto operation : operations) {
        // mutation_args refuses a unit with daemon-reload, so none is passed. Installing
        // "x.service" in user scope gives "--user daemon-reload", "--user enable x.service" and
        // "--user start x.service", each as its own list.
        auto args = mutation_args(
            selection.scope, operation,
            operation == Op::daemon_reload ? std::nullopt : std::optional<std::string_view>(unit));
        if (!args) {
            return std::unexpected(std::move(args).error());
        }
        plan.commands.push_back(std::move(*args));
    }
    return plan;
}

// Follows the /proc link to the program a process runs. A process that has ended, or whose link
// may not be read, gives nothing, and its owner then counts as unknown.
std::optional<std::filesystem::path> process_program(std::uint32_t pid) {
    auto target = norvo_platform::sys::readlink(fmt::format("/proc/{}/exe", pid));
    if (!target || target->empty()) {
        return std::nullopt;
    }
    // Linux adds this suffix when the program's file was removed or replaced while the process
    // runs. With it cut off, "/usr/bin/x (deleted)" still compares equal to "/usr/bin/x", so a
    // process that outlived an update keeps its declared owner.
    constexpr std::string_view deleted = " (deleted)";
    if (std::string_view(*target).ends_with(deleted)) {
        target->resize(target->size() - deleted.size());
    }
    return std::filesystem::path(std::move(*target));
}

// Runs systemctl and gives its standard output. Unlike SpawnRunner::run, it turns an unsuccessful
// exit into an error as well.
std::expected<std::string, std::string> run_systemctl(Tools const& tools,
                                                      std::vector<std::string> const& args) {
    auto program = find_on_path("systemctl", tools.search_path);
    if (!program) {
        return std::unexpected(
            fmt::format("systemctl could not run: {}", norvo_platform::os_error_text(ENOENT)));
    }
    auto captured = norvo_platform::sys::capture(
        *program, args,
        norvo_platform::sys::CaptureOptions{
            .timeout = tool_bound, .output_limit = 1024 * 1024, .keep_error_output = true});
    if (!captured) {
        auto const& error = captured.error();
        // These calls fail before the program has started, so the message says that systemctl
        // could not run and leaves out the arguments.
        if (error.call == "posix_spawn" || error.call == "pipe2") {
            return std::unexpected(fmt::format("systemctl could not run: {}",
                                               norvo_platform::os_error_text(error.code)));
        }
        if (error.code == ETIMEDOUT) {
            return std::unexpected(fmt::format("systemctl {} did not answer in {} s", joined(args),
                                               tool_bound.count()));
        }
        return std::unexpected(fmt::format("systemctl {}: {}", joined(args),
                                           norvo_platform::os_error_text(error.code)));
    }
    // The error text comes from standard error, with white space trimmed so that its final newline
    // does not end up inside the message.
    if (!captured->succeeded()) {
        return std::unexpected(
            fmt::format("systemctl {} failed: {}", joined(args),
                        norvo_base::trim_space(norvo_base::utf8::lossy(captured->error_output))));
    }
    return std::move(captured->output);
}

// Checks the name once, so that the object holds a valid unit. Only the scope is kept from the
// selection; its backend and component are checked in mutation_plan.
std::expected<SystemSystemd, std::string> SystemSystemd::make(Tools tools,
                                                              BackendSelection const& selection,
                                                              std::string unit) {
    if (auto ok = validate_unit(unit); !ok) {
        return std::unexpected(ok.error());
    }
    return SystemSystemd(std::move(tools), selection.scope, std::move(unit));
}

// Takes one argument list from a plan, without the program name. An empty list is refused because
// a bare systemctl lists units and succeeds, which would look like a change that was made. The
// output of the command is dropped.
Text SystemSystemd::execute(std::vector<std::string> const& args) {
    if (args.empty()) {
        return std::unexpected(std::string("systemd executor received an empty argv"));
    }
    auto ran = run_systemctl(tools_, args);
    if (!ran) {
        return std::unexpected(std::move(ran).error());
    }
    return {};
}

// A success always carries evidence. A unit that systemd does not know shows up through its load
// state and not as an empty optional.
std::expected<std::optional<SystemdUnitEvidence>, std::string> SystemSystemd::inspect() const {
    auto args = show_args(scope_, unit_);
    if (!args) {
        return std::unexpected(std::move(args).error());
    }
    auto out = run_systemctl(tools_, *args);
    if (!out) {
        return std::unexpected(std::move(out).error());
    }
    auto evidence = parse_show(norvo_base::utf8::lossy(*out));
    if (!evidence) {
        return std::unexpected(std::move(evidence).error());
    }
    // The process may end between the query and this lookup. The pid then stays without a program,
    // and the decision is a block and not a guess about the owner.
    if (evidence->main_pid) {
        evidence->program = process_program(*evidence->main_pid);
    }
    return std::optional<SystemdUnitEvidence>(std::move(*evidence));
}

}  // namespace norvo_lifecycle::systemd

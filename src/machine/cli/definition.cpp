/*
 * Builds the tree of commands that the command line, its help and its manual are drawn from. Small
 * builders make one option each, and wrappers such as needs and conflicts add rules to it; one
 * function per larger command puts these together, and make_definition joins the commands under
 * `norvo`. definition() runs that once, at the first call, and hands out the same tree from then
 * on, where display, find and arg read it. Nothing is parsed or checked here: a rule is data that
 * takes effect where the parser and the later checks read it.
 */
#include <fmt/format.h>

#include "machine/cli/arg_spec.hpp"
#include "machine/cli/texts.hpp"

namespace norvo_machine::cli {

namespace {

// The processor architecture this program was built for, named as the system names it.
#if defined(__x86_64__)
constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view build_arch = "aarch64";
#elif defined(__arm__)
constexpr std::string_view build_arch = "arm";
#elif defined(__riscv)
constexpr std::string_view build_arch = "riscv64";
#else
// Any other processor still builds. The word then shows up in the help of `--architecture` as this
// build's own architecture.
constexpr std::string_view build_arch = "unknown";
#endif

// The host of the install site; the install link is this host followed by "/r/<code>".
constexpr std::string_view install_host = "get.norvo.example";

// A switch: `value_name` stays empty, and so do the rules, which the wrappers below add. The ids
// and names in an ArgSpec are views that copy nothing, so pass literals or other text that lives
// as long as the program; `help` is a string of its own and may be built at run time.
ArgSpec flag(std::string_view id, std::string_view long_name, std::string help) {
    return ArgSpec{
        .id = id, .long_name = long_name, .kind = ArgKind::flag, .help = std::move(help)};
}

// An option that takes a value. It may be left out unless required() is put around it, and the
// kind says what a value may look like: `text` lets an empty value through, `path` does not.
ArgSpec option(std::string_view id, std::string_view long_name, std::string_view value_name,
               ArgKind kind, std::string help) {
    return ArgSpec{.id = id,
                   .long_name = long_name,
                   .value_name = value_name,
                   .kind = kind,
                   .help = std::move(help)};
}

// An argument known by its place. Leaving `long_name` empty is what makes it positional, as
// ArgSpec::positional tests just that; display then writes it as `<KEY>`. Whether it must be given
// is a parameter here, so required() is not needed.
ArgSpec positional(std::string_view id, std::string_view value_name, ArgKind kind, std::string help,
                   bool required) {
    // Designated initializers have to follow the order of the members in ArgSpec, and a member
    // left out takes its default there. Moving a member in the struct means moving it in these
    // lists too.
    return ArgSpec{.id = id,
                   .value_name = value_name,
                   .kind = kind,
                   .help = std::move(help),
                   .required = required};
}

// This and the next wrappers take an ArgSpec by value and return it changed, so they nest around a
// builder. Each sets a member of its own, which makes the order of nesting free:
// hidden(conflicts(...)) equals conflicts(hidden(...)).
ArgSpec required(ArgSpec arg) {
    arg.required = true;
    return arg;
}

// Leaves the argument out of what is shown, through ArgSpec::shown. It is still part of the
// definition and keeps its rules, as `--from` of `update` does.
ArgSpec hidden(ArgSpec arg) {
    arg.hidden = true;
    return arg;
}

// The default is text even for an integer, as in "300", and is not compared with `max` here. It is
// stored as a view, so it needs a literal or text that lives as long as the definition.
ArgSpec defaulted(ArgSpec arg, std::string_view value) {
    arg.default_value = value;
    return arg;
}

// Takes ids, not long names: `helper_request`, not `--helper-request`. The list replaces the one
// before, so a second conflicts() around the same argument would lose the first. An id with a
// typing error still compiles, because these are plain strings.
ArgSpec conflicts(ArgSpec arg, std::vector<std::string_view> ids) {
    arg.conflicts = std::move(ids);
    return arg;
}

// The argument has to come together with all of `ids`, and with what those need in turn. As with
// conflicts, a second call replaces the list. An example of such a chain is `wait_timeout_seconds`
// further down.
ArgSpec needs(ArgSpec arg, std::vector<std::string_view> ids) {
    arg.needs = std::move(ids);
    return arg;
}

// `min` keeps its 0, so the range runs from 0 to `max`. A higher floor has to be set on the
// result, or by hand as for the port of `expose`, which cannot use this builder because it is
// positional.
ArgSpec integer(std::string_view id, std::string_view long_name, std::string_view value_name,
                std::uint64_t max, std::string help) {
    auto arg = option(id, long_name, value_name, ArgKind::integer, std::move(help));
    arg.max = max;
    return arg;
}

constexpr std::string_view request_help_example =
    "Explicit one-run policy override, for example `gui.autostart=false`";

std::string architecture_help() {
    return fmt::format("Target architecture; defaults to this build's own architecture, `{}`",
                       build_arch);
}

// `norvo key` does work of its own and has a subcommand too, so `subcommand_required` stays false
// and the bare word prints the key. `export` is hidden where the macOS commands are not shown, yet
// remains in the tree, where find still returns it.
CommandSpec key_command() {
    return CommandSpec{
        .name = "key",
        .about =
            "Print this machine's public key (creates it on first use). Allow it on the "
            "server. It is also the id clients pin when they seal calls to this machine",
        .args = {flag("show_where", "--where", std::string(texts.key_where_help))},
        .subcommands = {CommandSpec{
            .name = "export",
            .about = "Move the keys out of the macOS keychain into 0600 files in the config "
                     "folder and keep them there from now on (the way back from the keychain). "
                     "Asks once",
            .hidden = !texts.macos_commands_shown,
            .args = {flag("yes", "--yes", "Do not ask; needed when no terminal can answer"),
                     // `--where` belongs to `key` alone; this hidden twin stops it from
                     // reaching `key` after the word `export`.
                     [] {
                         // The twin has an id of its own, so it cannot be taken for `show_where`
                         // of `key`. A function called on the spot is used because no wrapper sets
                         // `misplaced` and the list needs a finished ArgSpec. `norvo key --where`
                         // works, while `norvo key export --where` is refused.
                         auto where = hidden(flag("misplaced_where", "--where", ""));
                         where.misplaced = true;
                         return where;
                     }()},
            .example = {.command = "norvo key export --yes",
                        .comment = "Move the keys out of the keychain into files without asking"},
        }},
        .example = {.command = "norvo key --where",
                    .comment =
                        "Print the machine's public key, where it is kept and its fingerprint"},
    };
}

// A group without an action of its own: given no subcommand, it shows its help. In `migrate`,
// `dry_run` and `rollback` name each other, though one side would do, as a conflict is refused in
// either order. In `set`, KEY and VALUE are both plain text, so which keys exist and what they
// accept is not known to the definition; a new key has to be added to the list in the help text by
// hand.
CommandSpec config_command() {
    return CommandSpec{
        .name = "config",
        .about = "Show or change `machine.json`: connection, identity, and startup policy",
        .subcommand_required = true,
        .help_word = true,
        .subcommands =
            {
                CommandSpec{
                    .name = "show",
                    .about = "Print machine.json and the effective policy. `--request key=value` "
                             "is a one-run explicit policy layer and never writes the file",
                    .args = {option("request", "--request", "KEY=VALUE", ArgKind::texts,
                                    "Explicit one-run policy override, for example "
                                    "`daemon.autostart=false`")},
                    .example = {.command = "norvo config show --request daemon.autostart=false",
                                .comment = "Show the policy as it would be if the machine did not "
                                           "start by itself"},
                },
                CommandSpec{
                    .name = "migrate",
                    .about = "Rewrite a legacy machine.json to the current canonical schema. "
                             "Missing/current files are left untouched. `--dry-run` prints the "
                             "canonical result without writing anything",
                    .args = {conflicts(flag("dry_run", "--dry-run",
                                            "Print the migration preview without creating a "
                                            "lock, backup, or replacement file"),
                                       {"rollback"}),
                             conflicts(option("rollback", "--rollback", "BACKUP", ArgKind::path,
                                              "Restore an exact backup emitted by a previous "
                                              "migration"),
                                       {"dry_run"})},
                    .example =
                        {.command = "norvo config migrate --dry-run",
                         .comment =
                             "Show machine.json in the current schema without writing anything"},
                },
                CommandSpec{
                    .name = "set",
                    .about = "Set one value: `server`, `name`, `daemon.autostart`, "
                             "`daemon.restart`, `gui.enabled`, `gui.autostart`, `gui.launch`, "
                             "`service.scope`, `service.manager`, `update.mode`, `metrics`, or "
                             "`install_code`. A running program reads it at its next start; the "
                             "service reconciler consumes the desired policy",
                    .args = {positional("key", "KEY", ArgKind::text, "The key, as listed above",
                                        true),
                             positional("value", "VALUE", ArgKind::text,
                                        "Its new value; one that begins with `-` goes after `--`",
                                        true)},
                    .example =
                        {.command = "norvo config set server wss://norvo.example.org/ws/machine",
                         .comment =
                             "Point the machine at a self-hosted server from its next start"},
                },
            },
        .example = {.command = "norvo config show",
                    .comment = "Print machine.json and the policy in effect"},
    };
}

// `hidden` sits on the group alone. CommandSpec::shown looks at its own command, so it still
// returns true for `list` or `add`; code that walks the tree to print it has to stop at the hidden
// group to keep them out. FILE is a path and may hold any bytes, whereas NAME has to be UTF-8.
CommandSpec capability_command() {
    return CommandSpec{
        .name = "capability",
        .about =
            "The functions this machine offers agents from `capabilities/`: add one, list "
            "them, approve one after a change, take one back",
        .hidden = true,
        .subcommand_required = true,
        .help_word = true,
        .subcommands =
            {
                CommandSpec{
                    .name = "list",
                    .about = "Every function in `capabilities/` with its state (`ready`, "
                             "`changed`, `broken`), and the files it refused",
                    .args = {flag("json", "--json", "One JSON object instead of lines")},
                    .example =
                        {.command = "norvo capability list --json",
                         .comment =
                             "Print the local functions and their states as one JSON object"},
                },
                CommandSpec{
                    .name = "add",
                    .about = "Copy a capability file (and the folder named as its alias beside "
                             "it) into `capabilities/`, show what each function runs, and "
                             "approve them all on one yes",
                    .args = {positional("file", "FILE", ArgKind::path,
                                        "The capability file: JSON with `schema_version` 1, "
                                        "`id`, `alias`, `kind` \"local\" and `tools`; its "
                                        "format is under ~/.config/norvo/capabilities/ in "
                                        "norvo(1)",
                                        true)},
                    .example =
                        {.command = "norvo capability add weather.json",
                         .comment =
                             "Copy weather.json in, show what each function runs and ask once"},
                },
                CommandSpec{
                    .name = "approve",
                    .about = "Show what a function runs now and approve it: after an edit, or "
                             "after `revoke`",
                    .args = {positional("name", "NAME", ArgKind::text, "", true)},
                    .example = {.command = "norvo capability approve weather",
                                .comment = "Approve the function weather again after an edit"},
                },
                CommandSpec{
                    .name = "revoke",
                    .about = "Take a function's approval back; agents lose it at once. Asks "
                             "nothing",
                    .args = {positional("name", "NAME", ArgKind::text, "", true)},
                    .example = {.command = "norvo capability revoke weather",
                                .comment = "Take the approval of the function weather back"},
                },
            },
        .example = {.command = "norvo capability list",
                    .comment = "List the local functions with their states"},
    };
}

// One command with three uses, told apart by the rules and not by subcommands. `norvo expose 3000
// --name docs` opens a port; `--list` and `--stop` stand without one, which is why PORT is not
// required. `public` and `name` need `port`, so `norvo expose --name docs` is refused, and since
// `list` and `stop` rule out `port`, they rule out these two as well. `stop` does not repeat
// `list`, because the conflict written at `list` holds in either order.
CommandSpec expose_command() {
    return CommandSpec{
        .name = "expose",
        .about =
            "Open a loopback port of this computer through the HTTP gate: `norvo expose "
            "3000`, `--public`, `--name`, `--list`, `--stop <name>`",
        .args =
            {
                [] {
                    auto port = positional("port", "PORT", ArgKind::integer,
                                           "The loopback port to open", false);
                    // With `min` left at 0, the port 0 would pass, which is not a port that a
                    // client can connect to. 1 and 65535 are the ends of the usable TCP range, so
                    // 65536 is refused too.
                    port.min = 1;
                    port.max = 65535;
                    return port;
                }(),
                needs(flag("public", "--public",
                           "Anyone with the address may open it, without a token"),
                      {"port"}),
                needs(option("name", "--name", "NAME", ArgKind::text,
                             "The name in the address (1 to 20 of a-z and 0-9); default: the "
                             "port"),
                      {"port"}),
                conflicts(flag("list", "--list", "What is open, and what the server said of each"),
                          {"port", "stop"}),
                conflicts(option("stop", "--stop", "NAME", ArgKind::text,
                                 "Close the exposure of this name"),
                          {"port"}),
            },
        .example = {.command = "norvo expose 3000 --name docs",
                    .comment = "Open loopback port 3000 to agents under the name docs"},
    };
}

// The steps are separate runs of the program, so each has to be handed what the one before led to.
// `email` sends a code; `code` takes the address with that code and answers `added` or
// `second_factor`; in the second case its attempt goes into `second-factor` along with the code
// from the app. The id `email` is a positional in the first step and an option in the second,
// which is no clash, because arg() searches the arguments of one command.
CommandSpec signin_command() {
    return CommandSpec{
        .name = "signin",
        .about =
            "Sign this computer in with your NORVO account one step at a time, for the "
            "app and for scripts: each step prints one JSON line, the entrance's answer or "
            "its refusal (`error`, `message`). `added`, and `admitted` for a machine added "
            "before, save the machine's server. At a terminal, `norvo setup` asks the same",
        .subcommand_required = true,
        .help_word = true,
        .subcommands =
            {
                CommandSpec{
                    .name = "email",
                    .about = "Send a code to the email. A new address makes an account",
                    .args = {positional("email", "EMAIL", ArgKind::text, "", true)},
                    .example = {.command = "norvo signin email me@example.org",
                                .comment = "Send a code to me@example.org"},
                },
                CommandSpec{
                    .name = "code",
                    .about = "The code from the letter: `added`, or `second_factor` with its "
                             "attempt",
                    .args = {required(option("email", "--email", "EMAIL", ArgKind::text, "")),
                             required(option("code", "--code", "CODE", ArgKind::text, ""))},
                    .example = {.command = "norvo signin code --email me@example.org --code 123456",
                                .comment = "Give the code from the letter sent to me@example.org"},
                },
                CommandSpec{
                    .name = "second-factor",
                    .about = "The code from the authenticator app, for the attempt `code` "
                             "answered",
                    .args = {required(option("attempt", "--attempt", "ATTEMPT", ArgKind::text, "")),
                             required(option("code", "--code", "CODE", ArgKind::text, ""))},
                    .example = {.command =
                                    "norvo signin second-factor --attempt 5f2c9e1a --code 654321",
                                .comment =
                                    "Give the authenticator app's code for the attempt that `code` "
                                    "answered"},
                },
            },
        .example = {.command = "norvo signin email me@example.org",
                    .comment = "Start signing in: send a code to me@example.org"},
    };
}

// The options that the two single-file updates share, with the service manager's own options
// (`--label --plist` or `--unit`) put in after `--component`.
std::vector<ArgSpec> update_args(std::vector<ArgSpec> manager_args, std::string component_help,
                                 std::string program_help, std::string apply_help) {
    std::vector<ArgSpec> args;
    // The kind is plain text, so a word other than `daemon` gets through the definition and is for
    // the command to judge.
    args.push_back(defaulted(
        option("component", "--component", "COMPONENT", ArgKind::text, std::move(component_help)),
        "daemon"));
    for (auto& arg : manager_args) {
        args.push_back(std::move(arg));
    }
    // The required paths and the transaction id are asked for in a verification run as well, since
    // the rules do not look at `--apply`. The line that verified an update therefore needs just
    // that flag added to carry it out.
    args.push_back(required(
        option("program", "--program", "PROGRAM", ArgKind::path, std::move(program_help))));
    args.push_back(required(
        option("root", "--root", "ROOT", ArgKind::path,
               "Installation root containing the live executable and transaction staging")));
    args.push_back(required(option("manifest", "--manifest", "MANIFEST", ArgKind::path,
                                   "Signed release document (`release.json`), verified with the "
                                   "keys this build accepts")));
    args.push_back(required(option("artifact", "--artifact", "ARTIFACT", ArgKind::path,
                                   "Local artifact matching the selected manifest target")));
    // No default_value is set, though the help names one. An `--architecture` that is not given
    // therefore stays absent as far as the definition goes, and the reader of the option has to
    // fill in the build's own name.
    args.push_back(option("architecture", "--architecture", "ARCHITECTURE", ArgKind::text,
                          architecture_help()));
    args.push_back(
        required(option("transaction_id", "--transaction-id", "TRANSACTION_ID", ArgKind::text,
                        "Stable transaction id used for staging, backup, and journal paths")));
    // The default is a file in the config folder, which `--config-dir` can move, so it cannot be
    // written down here as a fixed text and is told in the help alone.
    args.push_back(option("journal", "--journal", "JOURNAL", ArgKind::path,
                          "Durable transaction journal path. Defaults to update-journal.json in "
                          "the config folder"));
    // There are three ways to run the update: with neither flag it verifies, with `--apply` it
    // acts itself, and with `--helper-request` it leaves the work to the external helper. The
    // conflicts keep the last two apart, so one command line cannot ask for both.
    args.push_back(conflicts(flag("apply", "--apply", std::move(apply_help)),
                             {"helper_request", "launch_helper"}));
    args.push_back(conflicts(
        option("helper_request", "--helper-request", "PATH", ArgKind::path,
               "Publish a staged, health-checked request for the external `norvo-updater` "
               "helper. This is explicit and mutually exclusive with `--apply`"),
        {"apply"}));
    // Both wrappers apply: not with `--apply`, and not without the request and the updater's path.
    // `updater_path` itself needs nothing, so it can be given to record the path without launching
    // anything.
    args.push_back(needs(
        conflicts(flag("launch_helper", "--launch-helper",
                       "After publishing the request, explicitly invoke the installed external "
                       "updater's `launch` command. Requires both `--helper-request` and "
                       "`--updater-path`"),
                  {"apply"}),
        {"helper_request", "updater_path"}));
    // Counting the default as given would make every update ask for `--launch-helper`, so `needs`
    // has to be tested against what was typed. `--launch-attempts 3` alone is refused; with the
    // launch flag, its request and the updater's path it passes, and 256 fails on `max`.
    args.push_back(needs(
        defaulted(integer("launch_attempts", "--launch-attempts", "LAUNCH_ATTEMPTS", 255,
                          "Maximum number of helper launch attempts before a native owner record "
                          "is published. The controller never retries after the helper has "
                          "published that record"),
                  "1"),
        {"launch_helper"}));
    args.push_back(needs(flag("wait_helper", "--wait-helper",
                              "Wait for the external helper's durable result after launching it. "
                              "Requires `--launch-helper`; timeout is bounded and the helper "
                              "continues if it expires"),
                         {"launch_helper"}));
    // The longest chain of needs: the timeout asks for `wait_helper`, that for `launch_helper`,
    // and that for `helper_request` and `updater_path`. So `--wait-timeout-seconds 60` passes when
    // all four others are there and, as two of them conflict with `apply`, not in a run with
    // `--apply`. The upper bound is the largest value the field's type can hold; the default of
    // 300 seconds is five minutes.
    args.push_back(needs(
        defaulted(integer("wait_timeout_seconds", "--wait-timeout-seconds", "WAIT_TIMEOUT_SECONDS",
                          UINT64_MAX,
                          "Maximum seconds to wait for the helper result when `--wait-helper` is "
                          "set"),
                  "300"),
        {"wait_helper"}));
    args.push_back(option("updater_path", "--updater-path", "PATH", ArgKind::path,
                          "Stable external updater path recorded in the transaction journal"));
    // Repeated options add up in the order typed and none replaces the one before, so two keys
    // take two `--request`.
    args.push_back(option("request", "--request", "KEY=VALUE", ArgKind::texts,
                          "Explicit one-run policy override; ambient environment policy is "
                          "ignored"));
    return args;
}

// The launchd commands share the id `label` through this and differ in the help text they pass. It
// is required in each, as the counterpart of `--unit` for systemd.
ArgSpec label_arg(std::string help) {
    return required(option("label", "--label", "LABEL", ArgKind::text, std::move(help)));
}

constexpr std::string_view launchd_label_help =
    "launchd label, for example `example.norvo.machine` or `example.norvo.app`";
constexpr std::string_view dry_run_help = "Print the generated plist without writing it";
constexpr std::string_view output_help =
    "Destination plist. With `--dry-run`, this path is only shown in the summary";
constexpr std::string_view log_help = "Shared stdout/stderr log path";
constexpr std::string_view systemd_unit_help =
    "systemd unit name, for example `norvo-machine.service`";
constexpr std::string_view reconcile_apply_help =
    "Execute the validated plan. Without this flag the command is read-only";

// The flags that guard a change point in opposite ways here. The render commands write their plist
// unless `--dry-run` is given, while the reconcile and update commands change nothing unless
// `--apply` is. `--output` is required even for a dry run, which shows the path in its summary.
CommandSpec service_command() {
    // The four macOS subcommands share one switch, `texts.macos_commands_shown`, and are hidden
    // together where it is false; the two for systemd do not depend on it. Hidden ones are still
    // defined, with all their arguments. The two update commands get their list from update_args,
    // so an option added there appears in both.
    return CommandSpec{
        .name = "service",
        .about = "Inspect or reconcile a native service-manager unit. Mutations require `--apply`",
        .subcommand_required = true,
        .help_word = true,
        .subcommands =
            {
                CommandSpec{
                    .name = "render-macos",
                    .about = "Render a macOS `LaunchAgent` plist from the typed startup policy",
                    .hidden = !texts.macos_commands_shown,
                    .args =
                        {
                            required(option("component", "--component", "COMPONENT", ArgKind::text,
                                            "`daemon` for example.norvo.machine, or `gui` for a "
                                            "desktop `LaunchAgent`")),
                            label_arg(std::string(launchd_label_help)),
                            required(option("output", "--output", "OUTPUT", ArgKind::path,
                                            std::string(output_help))),
                            required(option("program", "--program", "PROGRAM", ArgKind::path,
                                            "Executable path used as the first "
                                            "`ProgramArguments` item")),
                            required(option("log", "--log", "LOG", ArgKind::path,
                                            std::string(log_help))),
                            flag("dry_run", "--dry-run", std::string(dry_run_help)),
                            option("request", "--request", "KEY=VALUE", ArgKind::texts,
                                   std::string(request_help_example)),
                        },
                    .example = {.command =
                                    "norvo service render-macos --component daemon --label "
                                    "example.norvo.machine --output example.norvo.machine.plist "
                                    "--program /usr/local/bin/norvo --log /tmp/norvo.log --dry-run",
                                .comment =
                                    "Show the LaunchAgent plist of the machine without writing it"},
                },
                CommandSpec{
                    .name = "render-macos-generation",
                    .about = "Render a macOS LaunchAgent/LaunchDaemon that starts a stable "
                             "generation launcher. This only declares the owner contract; it "
                             "does not load or reconcile launchd",
                    .hidden = !texts.macos_commands_shown,
                    .args =
                        {
                            required(option("component", "--component", "COMPONENT", ArgKind::text,
                                            "Generation component resolved by the launcher, for "
                                            "example `machine` or `app`")),
                            label_arg(std::string(launchd_label_help)),
                            required(option("output", "--output", "OUTPUT", ArgKind::path,
                                            std::string(output_help))),
                            required(option("launcher", "--launcher", "LAUNCHER", ArgKind::path,
                                            "Stable launcher path outside "
                                            "`updates/generations`")),
                            required(option("root", "--root", "ROOT", ArgKind::path,
                                            "Installation root passed to the stable launcher")),
                            required(option("executable", "--executable", "EXECUTABLE",
                                            ArgKind::path,
                                            "Executable path relative to the selected generation "
                                            "root")),
                            option("target_args", "--target-arg", "TARGET_ARGS", ArgKind::texts,
                                   "One argument passed to the generation executable; repeat for "
                                   "multiple arguments"),
                            required(option("log", "--log", "LOG", ArgKind::path,
                                            std::string(log_help))),
                            flag("dry_run", "--dry-run", std::string(dry_run_help)),
                            option("request", "--request", "KEY=VALUE", ArgKind::texts,
                                   std::string(request_help_example)),
                        },
                    .example =
                        {.command =
                             "norvo service render-macos-generation --component machine --label "
                             "example.norvo.machine --output example.norvo.machine.plist "
                             "--launcher /usr/local/libexec/norvo-launcher --root /usr/local/norvo "
                             "--executable norvo --target-arg run --log /tmp/norvo.log --dry-run",
                         .comment = "Show the plist that starts the machine through the generation "
                                    "launcher"},
                },
                CommandSpec{
                    .name = "reconcile-macos",
                    .about = "Reconcile a macOS `LaunchAgent` from the typed machine/GUI policy",
                    .hidden = !texts.macos_commands_shown,
                    .args =
                        {
                            required(option("component", "--component", "COMPONENT", ArgKind::text,
                                            "`daemon` for example.norvo.machine, or `gui` for a "
                                            "desktop `LaunchAgent`")),
                            label_arg(std::string(launchd_label_help)),
                            required(option("plist", "--plist", "PLIST", ArgKind::path,
                                            "Rendered plist that launchd should load")),
                            required(option("program", "--program", "PROGRAM", ArgKind::path,
                                            "Expected executable path from the rendered plist")),
                            flag("apply", "--apply", std::string(reconcile_apply_help)),
                            option("request", "--request", "KEY=VALUE", ArgKind::texts,
                                   "Explicit one-run policy override, for example "
                                   "`gui.autostart=false`. Ambient NORVO_* environment "
                                   "overrides are intentionally ignored by service "
                                   "reconciliation"),
                        },
                    .example = {.command =
                                    "norvo service reconcile-macos --component daemon --label "
                                    "example.norvo.machine --plist example.norvo.machine.plist "
                                    "--program /usr/local/bin/norvo",
                                .comment =
                                    "Show what bringing the machine's LaunchAgent in line with its "
                                    "policy would change"},
                },
                CommandSpec{
                    .name = "update-macos-single-file",
                    .about = "Verify or apply a signed local single-file daemon update through "
                             "macOS launchd",
                    .hidden = !texts.macos_commands_shown,
                    .args = update_args(
                        {label_arg("launchd label, for example `example.norvo.machine`"),
                         required(option("plist", "--plist", "PLIST", ArgKind::path,
                                         "The exact launchd plist owned by this component"))},
                        "Currently only `daemon` is supported; GUI updates replace a complete app "
                        "bundle",
                        "The current/live executable path that launchd owns",
                        "Execute launchd quiesce/activation/restart/readiness. Without this flag "
                        "the command is verification-only and performs no filesystem or "
                        "service-manager mutation"),
                    .example =
                        {.command =
                             "norvo service update-macos-single-file --label example.norvo.machine "
                             "--plist example.norvo.machine.plist --program /usr/local/bin/norvo "
                             "--root /usr/local/bin --manifest release.json --artifact "
                             "norvo-macos-arm64 --transaction-id update-0.1.26",
                         .comment = "Check a downloaded release against the installed program, "
                                    "changing nothing"},
                },
                CommandSpec{
                    .name = "update-linux-single-file",
                    .about = "Verify or apply a signed local single-file daemon update through "
                             "Linux systemd",
                    .args = update_args(
                        {required(option("unit", "--unit", "UNIT", ArgKind::text,
                                         std::string(systemd_unit_help)))},
                        "Currently only `daemon` is supported; GUI updates use a complete "
                        "package/bundle",
                        "The current/live executable path owned by systemd",
                        "Execute systemd quiesce/activation/restart/readiness. Without this flag "
                        "the command is verification-only and performs no filesystem or "
                        "service-manager mutation"),
                    .example = {.command =
                                    "norvo service update-linux-single-file --unit "
                                    "norvo-machine.service --program /home/me/.local/bin/norvo "
                                    "--root /home/me/.local/bin --manifest release.json --artifact "
                                    "norvo-linux-x86_64 --transaction-id update-0.1.26",
                                .comment =
                                    "Check a downloaded release against the installed program, "
                                    "changing nothing"},
                },
                CommandSpec{
                    .name = "reconcile-systemd",
                    .about = "Reconcile a Linux systemd unit from the typed machine/GUI policy",
                    .args =
                        {
                            required(option("component", "--component", "COMPONENT", ArgKind::text,
                                            "`daemon` for norvo-machine, or `gui` for the desktop "
                                            "app")),
                            required(option("unit", "--unit", "UNIT", ArgKind::text,
                                            std::string(systemd_unit_help))),
                            required(option("unit_file", "--unit-file", "UNIT_FILE", ArgKind::path,
                                            "Rendered unit file whose bytes identify the desired "
                                            "declaration")),
                            required(option("program", "--program", "PROGRAM", ArgKind::path,
                                            "Expected executable path from the rendered unit")),
                            flag("apply", "--apply", std::string(reconcile_apply_help)),
                            option("request", "--request", "KEY=VALUE", ArgKind::texts,
                                   "Explicit one-run policy override. Ambient NORVO_* "
                                   "environment overrides are ignored"),
                        },
                    .example = {.command =
                                    "norvo service reconcile-systemd --component daemon --unit "
                                    "norvo-machine.service --unit-file norvo-machine.service "
                                    "--program /home/me/.local/bin/norvo",
                                .comment =
                                    "Show what bringing the machine's user service in line with "
                                    "its policy would change"},
                },
            },
        .example =
            {.command =
                 "norvo service reconcile-systemd --component daemon --unit norvo-machine.service "
                 "--unit-file norvo-machine.service --program /home/me/.local/bin/norvo",
             .comment = "Show what bringing the machine's user service in line with its policy "
                        "would change"},
    };
}

CommandSpec make_definition() {
    // `--config-dir` belongs to the top command and not to each subcommand. An option that a
    // subcommand does not define is handed on to its parent by the parser, which is how it can
    // also follow the command's word. For the same reason, a subcommand with a `--config-dir` of
    // its own would keep it from getting here.
    CommandSpec top{
        .name = "norvo",
        .about = "Keeps this machine online for your agents",
        .help_word = true,
        .args = {option("config_dir", "--config-dir", "CONFIG_DIR", ArgKind::path,
                        "Folder for identity and machine data. The production ownership lock "
                        "remains in the canonical per-user folder even when this points at an "
                        "alternate profile")},
        .example = {.command = "norvo setup",
                    .comment = "Accept the terms, sign this computer in and start it as a service"},
    };
    // The commands are kept in the order of these calls, and their names have to differ, as find
    // returns the first match. No pointer into `subcommands` may be taken before the last call,
    // because the vector can move its elements while it grows.
    top.subcommands.push_back(key_command());
    // KEY is of the `text` kind, which asks for UTF-8 and nothing more; whether it is a
    // well-formed public key is left to the command. The note has a default and may be left out,
    // the key may not.
    top.subcommands.push_back(CommandSpec{
        .name = "pair",
        .about = std::string(texts.pair_about),
        .args = {positional("key", "KEY", ArgKind::text, std::string(texts.pair_key_help), true),
                 defaulted(option("note", "--note", "NOTE", ArgKind::text,
                                  "A note to tell clients apart"),
                           "")},
        .example = {.command =
                        "norvo pair qN3tVw7r1Yl0d2m6Xb8sKc4fPz9hUj5aEoGiWnRyTqM --note laptop",
                    .comment = "Pair the client with this public key, noted as laptop"},
    });
    top.subcommands.push_back(CommandSpec{
        .name = "unpair",
        .about = "Remove a paired client",
        .args = {positional("key", "KEY", ArgKind::text,
                            "The client's public key, as `norvo pairs` lists it", true)},
        .example = {.command = "norvo unpair qN3tVw7r1Yl0d2m6Xb8sKc4fPz9hUj5aEoGiWnRyTqM",
                    .comment = "Remove the client with this public key"},
    });
    top.subcommands.push_back(CommandSpec{
        .name = "pairs",
        .about = "List paired clients",
        .example = {.command = "norvo pairs",
                    .comment = "List the paired clients with their notes"},
    });
    top.subcommands.push_back(config_command());
    top.subcommands.push_back(capability_command());
    top.subcommands.push_back(expose_command());
    top.subcommands.push_back(service_command());
    // CALL and ARGS are both text: the JSON is not read at this level, and calls that take no
    // arguments, such as `status.get`, leave ARGS out. The help is a raw string so that its quotes
    // need no escapes, which holds as long as the text has no closing parenthesis right before a
    // double quote. The exit codes 2 and 3 are promised to scripts here, so keep them in step with
    // what the command returns.
    top.subcommands.push_back(CommandSpec{
        .name = "control",
        .about =
            R"(Ask the running program: `norvo control status.get`, `permissions.list`, `control.pause`, `control.state`, `ceiling.get`, `pairs.list`, `audit.tail '{"limit":20}'`, `journal.tail '{"kind":"call"}'`, `config.get`, `selftest`. `subscribe` prints events until the program stops. Prints JSON; exit 2 when the program is not running, 3 when the call needs a person present)",
        .args = {positional("call", "CALL", ArgKind::text, "The call, for example `status.get`",
                            true),
                 positional("args", "ARGS", ArgKind::text,
                            R"(Arguments as JSON, for example `{"limit": 20}`)", false)},
        .example = {.command = "norvo control status.get",
                    .comment = "Ask the running program whether it is linked, in JSON"},
    });
    // Bare `norvo update` installs; `check`, `status`, `now` and `from` are four other ways to run
    // it, and each names the other three as conflicts, so at most one is given. A fifth way has to
    // be added to the rules in the same manner. `again` needs `from`, which also shuts it out from
    // the remaining three: `norvo update --check --again` cannot be completed into a valid line.
    top.subcommands.push_back(CommandSpec{
        .name = "update",
        .about = "Install the newest published release in place of this program (`--check` only "
                 "says whether there is one). A running `norvo run` keeps the old version until "
                 "it restarts; `--now` asks it to update and restart itself instead",
        .args =
            {
                conflicts(flag("check", "--check",
                               "Only check: print the published version and whether it is newer; "
                               "change nothing"),
                          {"now", "status", "from"}),
                conflicts(flag("status", "--status",
                               "Show what the automatic update did and will do: the last check "
                               "and what it found, when the next one runs, a release on trial, "
                               "versions skipped. Reads files only; checks nothing"),
                          {"now", "check", "from"}),
                conflicts(flag("now", "--now",
                               "Ask the running `norvo run` to check now and, when a newer "
                               "release is published, install it and restart on it, as its "
                               "automatic update would. Without a running program, the same as "
                               "`norvo update`"),
                          {"check", "status", "from"}),
                hidden(conflicts(
                    option("from", "--from", "FROM", ArgKind::path,
                           "Install from a release stage folder (its signed `release.json` and "
                           "files) instead of the published one; the signature is checked the "
                           "same way. For proving an update before it is published"),
                    {"now", "check", "status"})),
                hidden(needs(
                    flag("again", "--again",
                         "With `--from`: also when the stage holds the version installed now"),
                    {"from"})),
            },
        .example = {.command = "norvo update --check",
                    .comment = "Say whether a newer release is published, changing nothing"},
    });
    // `install_profile` has a kind of its own that takes exactly `cli`; it is hidden, but leaving
    // it out has a meaning, the interactive setup. `name` has no default_value because the host
    // name is known only on the machine at run time. The help of `install_code` is formatted and
    // not a literal, so a changed `install_host` shows there by itself.
    top.subcommands.push_back(CommandSpec{
        .name = "setup",
        .about = std::string(texts.setup_about),
        .args =
            {
                hidden(option("install_profile", "--install-profile", "INSTALL_PROFILE",
                              ArgKind::install_profile,
                              "Internal installer profile; omitted means the legacy interactive "
                              "setup")),
                option("server", "--server", "SERVER", ArgKind::text,
                       "A self-hosted server's machine address (wss://<host>/ws/machine) instead "
                       "of the sign-in; its operator admits the key"),
                option("name", "--name", "NAME", ArgKind::text,
                       "How the machine shows on your page. Default: the computer's host name"),
                option("install_code", "--install-code", "INSTALL_CODE", ArgKind::text,
                       fmt::format("The code of the link you installed from (`{}/r/<code>`), "
                                   "saved as `install_code`. The install script passes "
                                   "`NORVO_INSTALL_CODE` the same way",
                                   install_host)),
            },
        .example = {.command = "norvo setup --server wss://norvo.example.org/ws/machine",
                    .comment =
                        "Set the machine up against a self-hosted server instead of signing in"},
    });
    top.subcommands.push_back(signin_command());
    top.subcommands.push_back(CommandSpec{
        .name = "signout",
        .about = "Sign this computer out of your NORVO account: it gives up its place there, so "
                 "agents lose it at once, forgets its server and stops its service. Its keys "
                 "stay: signing in again (`norvo setup`, or the app) with the same account "
                 "brings it back as the same machine. Prints one JSON line; changes nothing when "
                 "the account cannot be reached",
        .example = {.command = "norvo signout",
                    .comment = "Sign this computer out of your account and stop its service"},
    });
    // `--yes` has the same id and help as in `key export`; without a terminal it is the way to
    // answer the question.
    top.subcommands.push_back(CommandSpec{
        .name = "uninstall",
        .about = std::string(texts.uninstall_about),
        .args = {flag("yes", "--yes", "Do not ask; needed when no terminal can answer")},
        .example = {.command = "norvo uninstall",
                    .comment = "Show what goes, ask once and remove NORVO for this user"},
    });
    // Two switches give three states for session files: with neither they are indexed,
    // `--keep-sessions` also holds a hard link to each, and `--no-sessions` turns indexing off.
    // Each names the other as a conflict, as the two ask for opposite things. `server` and `name`
    // carry no default_value, because their defaults come from machine.json, which is read when
    // the program runs and not when this tree is built.
    top.subcommands.push_back(CommandSpec{
        .name = "run",
        .about = "Connect to the server and stay connected",
        .args =
            {
                option("server", "--server", "SERVER", ArgKind::text,
                       "Server address: <wss://host/ws/machine> (plain ws:// only to this machine "
                       "itself). Default: `server` in machine.json (`norvo config set server "
                       "<url>`)"),
                option("name", "--name", "NAME", ArgKind::text,
                       "Name shown on the page. Default: `name` in machine.json, else the "
                       "hostname"),
                option("ca_file", "--ca-file", "CA_FILE", ArgKind::path,
                       "PEM file with extra trusted roots (a self-hosted server's own CA)"),
                conflicts(flag("keep_sessions", "--keep-sessions",
                               "Keep a hard link to every Claude Code and Codex session file "
                               "under <config>/kept, so a vendor deleting it does not lose it. "
                               "Costs the file's size once the vendor deletes it; nothing is ever "
                               "deleted by norvo. Without it, sessions are only indexed"),
                          {"no_sessions"}),
                conflicts(flag("no_sessions", "--no-sessions",
                               "Do not index vendor session files at all"),
                          {"keep_sessions"}),
                flag("isolated", "--isolated",
                     "Use the explicit config directory as an isolated ownership namespace. This "
                     "is for development/tests only; production runs share the canonical machine "
                     "owner"),
            },
        .example = {.command = "norvo run --name workstation",
                    .comment = "Run the machine in the foreground as workstation until Ctrl-C"},
    });
    return top;
}

}  // namespace

std::string ArgSpec::display() const {
    // Has to come first. A positional of the `text` or `path` kind would reach the last line with
    // an empty long name, giving ` <KEY>` with a space in front; here it gives `<KEY>`.
    if (positional()) {
        return fmt::format("<{}>", value_name);
    }
    // A switch has no value name, so the last line would write `--apply <>`. What is left after
    // this is an option with a value, such as `--unit <UNIT>`.
    if (kind == ArgKind::flag) {
        return std::string(long_name);
    }
    return fmt::format("{} <{}>", long_name, value_name);
}

// Looks at one level, for the exact word, and finds hidden commands as well. `help` is not among
// them: `help_word` is a flag and no entry in `subcommands`, so find("help") gives null. The
// pointer goes into the vector and holds as long as this CommandSpec is neither changed nor
// destroyed; for definition() that is the life of the program.
CommandSpec const* CommandSpec::find(std::string_view word) const {
    for (auto const& sub : subcommands) {
        if (sub.name == word) {
            return &sub;
        }
    }
    return nullptr;
}

// Searches by id, so "unit" is found and "--unit" is not, and in this command alone: `run` gives
// null for `config_dir`, which belongs to `norvo`. Null also comes back for an id in `needs` or
// `conflicts` that no argument here has, so check the result before using it.
ArgSpec const* CommandSpec::arg(std::string_view id) const {
    for (auto const& a : args) {
        if (a.id == id) {
            return &a;
        }
    }
    return nullptr;
}

CommandSpec const& definition() {
    // A function-local static is built on the first call, and the language makes that happen once
    // even when several threads arrive together. Being const, the tree can be read from any thread
    // afterwards without a lock.
    static CommandSpec const top = make_definition();
    return top;
}

}  // namespace norvo_machine::cli

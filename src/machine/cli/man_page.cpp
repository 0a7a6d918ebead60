/*
 * Builds the data of the manual page from the same definition that drives the parser and the help
 * pages, so a command added there appears here without further work. man_page fills the head of
 * the page, then walks the command tree once, collecting an entry and an example for each shown
 * command. The exit status and environment sections are fixed prose and have to be edited by hand
 * when that behaviour changes. Rendering is left to the caller.
 */
#include "machine/cli/man_page.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "buildinfo/build_values.hpp"
#include "machine/cli/arg_spec.hpp"
#include "machine/cli/help_page.hpp"
#include "machine/cli/texts.hpp"
#include "product/product.hpp"

namespace norvo_machine::cli {

namespace {

constexpr std::string_view description =
    "`norvo run` keeps this computer online for AI agents that run elsewhere: it holds one "
    "authenticated link to a server, checks every tool call against the limits set here (the "
    "ceiling), runs it and streams the result back.\n"
    "The other commands set the machine up and sign it in, pair clients, change its "
    "configuration, open loopback ports to agents and ask the running program. Each command "
    "prints its own help with `--help`.";

// Follows the same rule for defaults as option_entry in help_page.cpp, so that the manual and the
// help pages describe an argument alike; a change to one belongs in the other too. The help option
// is not added here, so the entries of single commands do not list it.
std::vector<norvo_help::ManEntry> arg_entries(CommandSpec const& spec) {
    std::vector<norvo_help::ManEntry> entries;
    for (auto const& arg : spec.args) {
        if (!arg.shown()) {
            continue;
        }
        std::string text = arg.help;
        if (arg.default_value && !arg.default_value->empty()) {
            text += fmt::format("{}[default: {}]", text.empty() ? "" : " ", *arg.default_value);
        }
        entries.push_back({.head = arg.display(), .text = std::move(text)});
    }
    return entries;
}

// What a script needs to run the commands without a person: the variables the programs read.
norvo_help::ManSection environment() {
    // The name and version of the terms come from the product data, so the variable's value in
    // this text follows a new version of the terms by itself.
    auto const& product = *norvo_product::PRODUCT;
    auto const version = product.agreement.version;
    norvo_help::ManSection section{.title = "Environment"};
    section.entries = {
        {.head = "NORVO_ACCEPT_AGREEMENT",
         .text = fmt::format(
             "Accepts the terms of use ({}) when set to their version, `{}`, so that no one is "
             "asked. Every command but `run`, `service`, `update` and `uninstall` needs the terms "
             "accepted once; without a terminal, set it, as in `NORVO_ACCEPT_AGREEMENT={} norvo "
             "setup --server wss://norvo.example.org/ws/machine`",
             product.agreement.full, version, version)},
        {.head = "NORVO_INSTALL_CODE",
         .text = "The install code `norvo setup` records when `--install-code` is not given"},
        {.head = "NORVO_NO_METRICS, DO_NOT_TRACK",
         .text = "Set to anything but nothing or `0`, no usage metrics are sent, whatever "
                 "`machine.json` says"},
        {.head = "NORVO_DAEMON_AUTOSTART, NORVO_DAEMON_RESTART, NORVO_GUI_ENABLED, "
                 "NORVO_GUI_AUTOSTART, NORVO_GUI_LAUNCH, NORVO_SERVICE_SCOPE, "
                 "NORVO_SERVICE_MANAGER",
         .text = "Override the startup policy of `machine.json` for one run; `norvo config show` "
                 "shows what is in effect and where each value comes from"},
        {.head = "NORVO_LOG",
         .text = "Which log lines are written, such as `debug` (`info` when "
                 "it is not set)"},
        {.head = "NORVO_LOG_FORMAT", .text = "`json` writes the log as JSON lines instead of text"},
        {.head = "NO_COLOR", .text = "Set to anything, no colours are used"},
        {.head = "XDG_CONFIG_HOME",
         .text = "Holds the config folder (`norvo` inside it) and the systemd user unit; "
                 "`~/.config` when it is not set. `--config-dir` names another config folder"},
    };
    return section;
}

// What a script can tell from the exit status.
norvo_help::ManSection exit_status() {
    return norvo_help::ManSection{
        .title = "Exit status",
        .entries =
            {
                {.head = "0",
                 .text = "Success. `norvo setup` also ends with 0 when it could not start the "
                         "service; its line with \"!\" says how to start it by hand"},
                {.head = "1",
                 .text = "The command failed; one line on standard error, after \"norvo: \", "
                         "says why and what to do"},
                {.head = "2",
                 .text = "The command line was not understood (the usage follows the message). "
                         "`norvo setup` also ends with 2 when the machine must be signed in and "
                         "there is no terminal, and `norvo control` when the program is not "
                         "running"},
                {.head = "3", .text = "`norvo control`: the call needs a person at this computer"},
            },
    };
}

// Every shown command below `spec`, depth first, in the definition's order.
void commands(CommandSpec const& spec, std::string const& path,
              std::vector<norvo_help::ManEntry>& entries,
              std::vector<norvo_help::Example>& examples) {
    // A group's own entry comes before those of its subcommands, because the entry is pushed
    // before the recursion. A hidden command is skipped with everything below it, even subcommands
    // that are not marked hidden themselves.
    for (auto const& sub : spec.subcommands) {
        if (!sub.shown()) {
            continue;
        }
        // The full path is built on the way down, so "norvo" and "config" give "norvo config", and
        // the next level "norvo config set". It heads the usage line of each entry.
        auto const sub_path = fmt::format("{} {}", path, sub.name);
        entries.push_back(
            {.head = usage_line(sub, sub_path), .text = sub.about, .entries = arg_entries(sub)});
        // A group's example is often its first command's: the manual shows it once.
        bool const shown_before = std::any_of(examples.begin(), examples.end(), [&](auto const& e) {
            // Two examples count as the same when their command text is equal; the comments are
            // not compared, and the one met first is kept.
            return e.command == sub.example.command;
        });
        if (!shown_before) {
            examples.push_back(sub.example);
        }
        commands(sub, sub_path, entries, examples);
    }
}

}  // namespace

norvo_help::ManPage man_page() {
    auto const& top = definition();
    std::string summary = top.about;
    // The summary starts with a small letter, so "Keep this computer online" becomes "keep this
    // computer online". The top level's about text must not be empty, since front() needs a
    // character. The cast to unsigned char is needed because tolower is undefined for negative
    // values, which a plain char may hold.
    summary.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(summary.front())));
    norvo_help::ManPage page{
        .name = std::string(top.name),
        .section = 1,
        .version = std::string(norvo_buildinfo::BUILD.version),
        .summary = std::move(summary),
        .synopsis = {usage_line(top, top.name), "norvo <COMMAND> --help", "norvo --version"},
        .description = std::string(description),
    };
    norvo_help::ManSection list{.title = "Commands"};
    // The program's own example goes in before the walk, so it stands first and a command that
    // repeats it adds no second copy.
    page.examples.push_back(top.example);
    commands(top, std::string(top.name), list.entries, page.examples);
    norvo_help::ManSection options{.title = "Options", .entries = arg_entries(top)};
    // These two are not arguments of the definition: the parser supplies the help option and
    // parse.cpp adds the version flag. They are therefore added by hand, as help_page does.
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    options.entries.push_back({.head = "-V, --version", .text = "Print version"});
    // Commands come first and the environment last. The lists are moved from here, so entries have
    // to be added to them above this line.
    page.sections = {std::move(list), std::move(options), exit_status(), environment()};
    for (auto const& file : files) {
        page.files.push_back({.head = std::string(file.path), .text = std::string(file.what)});
    }
    page.see_also = {"norvo-app(1)", "norvo-updater(8)", "systemctl(1)", "journalctl(1)"};
    return page;
}

}  // namespace norvo_machine::cli

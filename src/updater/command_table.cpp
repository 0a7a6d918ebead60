#include "updater/command_table.hpp"

#include <fmt/format.h>
#include <vector>

#include "buildinfo/build_values.hpp"
#include "platform/os.hpp"

namespace norvo_updater {

namespace {

// The command that hands this helper its requests, on each system.
constexpr std::string_view handing_command = norvo_platform::built_os == norvo_platform::Os::macos
                                                 ? "update-macos-single-file"
                                                 : "update-linux-single-file";

std::string about() {
    return fmt::format(
        "The update helper: applies a journalled update of NORVO from outside the program it "
        "replaces. `norvo service {} --helper-request` publishes the request it reads; you do "
        "not run it by hand",
        handing_command);
}

constexpr std::string_view request_help = "The helper request file that the update published";

constexpr ArgRow request_only[] = {{.name = "REQUEST", .value_name = "", .help = request_help}};

constexpr ArgRow cleanup_args[] = {
    {.name = "REQUEST", .value_name = "", .help = request_help},
    {.name = "--request-id",
     .value_name = "REQUEST_ID",
     .help = "The id of the request, as its file names it"},
};

constexpr ArgRow requeue_args[] = {
    {.name = "REQUEST", .value_name = "", .help = request_help},
    {.name = "--request-id",
     .value_name = "REQUEST_ID",
     .help = "The id of the request, as its file names it"},
    {.name = "--stale-after-seconds",
     .value_name = "STALE_AFTER_SECONDS",
     .help = "How long a claim must have gone unanswered before it counts as stale",
     .default_value = "300",
     .required = false},
};

// The one-shot job is a transient systemd service on Linux and a launchd job on macOS.
constexpr std::string_view linux_job = "transient systemd service";
constexpr std::string_view macos_job = "launchd job";
constexpr std::string_view job =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_job : linux_job;

std::vector<CommandRow> const& table() {
    static std::vector<CommandRow> const rows = {
        {.name = "inspect",
         .about = "Print the request, its journal's state and its launch owner; changes nothing",
         .args = request_only,
         .example = {.command = "norvo-updater inspect update-request.json",
                     .comment = "Show where the update of this request stands"}},
        {.name = "run",
         .about = "Claim the request, apply or recover the update, publish the result and remove "
                  "the one-shot job it was started from",
         .args = request_only,
         .example = {.command = "norvo-updater run update-request.json",
                     .comment = "Apply the update of this request in the foreground"}},
        {.name = "launch",
         .about = fmt::format("Start the one-shot job ({}) that runs `run` on the request, its "
                              "launch record published first",
                              job),
         .args = request_only,
         .example = {.command = "norvo-updater launch update-request.json",
                     .comment = "Hand the update of this request to a one-shot job"}},
        {.name = "cleanup",
         .about = "Remove a stale native one-shot owner after proving its helper claim is no "
                  "longer alive",
         .args = cleanup_args,
         .example = {.command = "norvo-updater cleanup update-request.json --request-id r1",
                     .comment = "Remove the job of request r1 whose helper died"}},
        {.name = "requeue",
         .about = "Requeue a stale pre-activation claim after proving its helper is no longer "
                  "alive",
         .args = requeue_args,
         .example = {.command = "norvo-updater requeue update-request.json --request-id r1 "
                                "--stale-after-seconds 600",
                     .comment = "Give back the claim of request r1 once it is ten minutes stale"}},
    };
    return rows;
}

norvo_help::Entry entry(ArgRow const& arg) {
    std::string text(arg.help);
    if (!arg.default_value.empty()) {
        text += fmt::format(" [default: {}]", arg.default_value);
    }
    return {.head = arg.display(), .text = std::move(text)};
}

std::string usage(CommandRow const& command) {
    std::string line = fmt::format("norvo-updater {}", command.name);
    for (auto const& arg : command.args) {
        if (arg.positional()) {
            line += fmt::format(" <{}>", arg.name);
        } else if (arg.required) {
            line += " " + arg.display();
        }
    }
    return line + " [OPTIONS]";
}

}  // namespace

std::string ArgRow::display() const {
    return positional() ? fmt::format("<{}>", name) : fmt::format("{} <{}>", name, value_name);
}

std::span<CommandRow const> command_table() { return table(); }

norvo_help::Page top_help_page() {
    norvo_help::Page page{.about = about(), .usage = "norvo-updater <COMMAND>"};
    norvo_help::Section commands{.title = "Commands"};
    for (auto const& command : table()) {
        commands.entries.push_back({.head = std::string(command.name), .text = command.about});
    }
    commands.entries.push_back(
        {.head = "help", .text = "Print this message or the help of the given subcommand"});
    page.sections = {
        std::move(commands),
        {.title = "Options", .entries = {{.head = "-h, --help", .text = "Print help"}}}};
    page.example = table().front().example;
    return page;
}

norvo_help::Page help_page(CommandRow const& command) {
    norvo_help::Page page{.about = std::string(command.about), .usage = usage(command)};
    norvo_help::Section arguments{.title = "Arguments"};
    norvo_help::Section options{.title = "Options"};
    for (auto const& arg : command.args) {
        (arg.positional() ? arguments : options).entries.push_back(entry(arg));
    }
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    page.sections = {std::move(arguments), std::move(options)};
    page.example = command.example;
    return page;
}

norvo_help::ManPage man_page() {
    norvo_help::ManPage page{
        .name = "norvo-updater",
        .section = 8,
        .version = std::string(norvo_buildinfo::BUILD.version),
        .summary = "applies a journalled update of NORVO from outside the program it replaces",
        .synopsis = {"norvo-updater <COMMAND> <REQUEST> [OPTIONS]", "norvo-updater --help"},
        .description = about() + ".",
    };
    norvo_help::ManSection commands{.title = "Commands"};
    for (auto const& command : table()) {
        norvo_help::ManEntry e{.head = usage(command), .text = command.about};
        for (auto const& arg : command.args) {
            auto const row = entry(arg);
            e.entries.push_back({.head = row.head, .text = row.text});
        }
        commands.entries.push_back(std::move(e));
        page.examples.push_back(command.example);
    }
    page.sections = {
        std::move(commands),
        {.title = "Options", .entries = {{.head = "-h, --help", .text = "Print help"}}}};
    page.files = {
        {.head = "update-journal.json",
         .text = "The update's journal, in the config folder of the program it updates"},
    };
    page.see_also = {"norvo(1)", "norvo-app(1)"};
    if (norvo_platform::built_os != norvo_platform::Os::macos) {
        page.files.push_back({.head = "norvo-update-<id>.service",
                              .text = "The transient systemd service that runs one update"});
        page.see_also.push_back("systemctl(1)");
    }
    return page;
}

}  // namespace norvo_updater

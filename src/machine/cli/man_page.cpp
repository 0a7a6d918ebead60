#include "machine/cli/man_page.hpp"

#include <fmt/format.h>

#include "buildinfo/build_values.hpp"
#include "machine/cli/arg_spec.hpp"
#include "machine/cli/help_page.hpp"
#include "machine/cli/texts.hpp"

namespace norvo_machine::cli {

namespace {

constexpr std::string_view description =
    "`norvo run` keeps this computer online for AI agents that run elsewhere: it holds one "
    "authenticated link to a server, checks every tool call against the limits set here (the "
    "ceiling), runs it and streams the result back.\n"
    "The other commands set the machine up and sign it in, pair clients, change its "
    "configuration, open loopback ports to agents and ask the running program. Each command "
    "prints its own help with `--help`.";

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

// Every shown command below `spec`, depth first, in the definition's order.
void commands(CommandSpec const& spec, std::string const& path,
              std::vector<norvo_help::ManEntry>& entries,
              std::vector<norvo_help::Example>& examples) {
    for (auto const& sub : spec.subcommands) {
        if (!sub.shown()) {
            continue;
        }
        auto const sub_path = fmt::format("{} {}", path, sub.name);
        entries.push_back(
            {.head = usage_line(sub, sub_path), .text = sub.about, .entries = arg_entries(sub)});
        examples.push_back(sub.example);
        commands(sub, sub_path, entries, examples);
    }
}

}  // namespace

norvo_help::ManPage man_page() {
    auto const& top = definition();
    std::string summary = top.about;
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
    page.examples.push_back(top.example);
    commands(top, std::string(top.name), list.entries, page.examples);
    norvo_help::ManSection options{.title = "Options", .entries = arg_entries(top)};
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    options.entries.push_back({.head = "-V, --version", .text = "Print version"});
    page.sections = {std::move(list), std::move(options)};
    for (auto const& file : files) {
        page.files.push_back({.head = std::string(file.path), .text = std::string(file.what)});
    }
    page.see_also = {"norvo-app(1)", "norvo-updater(8)", "systemctl(1)", "journalctl(1)"};
    return page;
}

}  // namespace norvo_machine::cli

/*
 * Turns a command's definition into the data of a help page and leaves line width and rendering to
 * the caller. Commands and arguments that are not shown stay out of the lists and the usage line.
 * help_page serves a command itself and help_word_page its help word; both print the path as
 * given, so it must begin with the program's name.
 */
#include "machine/cli/help_page.hpp"

#include <fmt/format.h>

namespace norvo_machine::cli {

namespace {

constexpr std::string_view help_about = "Print this message or the help of the given subcommand";

norvo_help::Entry option_entry(ArgSpec const& arg) {
    std::string text = arg.help;
    // An empty default is not printed. A text "Port" with a default of 80 gives "Port [default:
    // 80]"; with no text the bracket comes first, without a leading blank.
    if (arg.default_value && !arg.default_value->empty()) {
        text += fmt::format("{}[default: {}]", text.empty() ? "" : " ", *arg.default_value);
    }
    return {.head = arg.display(), .text = std::move(text)};
}

CommandSpec const* first_shown(CommandSpec const& spec) {
    for (auto const& sub : spec.subcommands) {
        if (sub.shown()) {
            return &sub;
        }
    }
    return nullptr;
}

}  // namespace

std::string usage_line(CommandSpec const& spec, std::string_view path) {
    std::string line = fmt::format("{} [OPTIONS]", path);
    for (auto const& arg : spec.args) {
        if (arg.positional() && arg.shown()) {
            line += arg.required ? fmt::format(" <{}>", arg.value_name)
                                 : fmt::format(" [{}]", arg.value_name);
        }
    }
    // Hidden commands alone add nothing here. For the path "norvo config", a required subcommand
    // gives "norvo config [OPTIONS] <COMMAND>" and an optional one ends in "[COMMAND]".
    if (first_shown(spec) != nullptr || spec.help_word) {
        line += spec.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    }
    return line;
}

std::string_view summary(CommandSpec const& spec) {
    std::string_view about = spec.about;
    // Cuts before the first full stop that a blank follows: "Pair a client. Needs a key." becomes
    // "Pair a client". A single sentence is returned whole, with its own full stop. The result
    // views spec.about and must not outlive it.
    auto const end = about.find(". ");
    return end == std::string_view::npos ? about : about.substr(0, end);
}

norvo_help::Page help_page(CommandSpec const& spec, std::string_view path, bool top) {
    norvo_help::Page page{.about = spec.about, .usage = usage_line(spec, path)};
    norvo_help::Section arguments{.title = "Arguments"};
    norvo_help::Section options{.title = "Options"};
    for (auto const& arg : spec.args) {
        if (!arg.shown()) {
            continue;
        }
        (arg.positional() ? arguments : options).entries.push_back(option_entry(arg));
    }
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    if (top) {
        options.entries.push_back({.head = "-V, --version", .text = "Print version"});
    }
    norvo_help::Section commands{.title = "Commands"};
    for (auto const& sub : spec.subcommands) {
        if (sub.shown()) {
            commands.entries.push_back(
                {.head = std::string(sub.name), .text = std::string(summary(sub))});
        }
    }
    if (spec.help_word) {
        commands.entries.push_back({.head = "help", .text = std::string(help_about)});
    }
    page.sections = {std::move(commands), std::move(arguments), std::move(options)};
    if (!spec.example.command.empty()) {
        page.example = spec.example;
    }
    return page;
}

norvo_help::Page help_word_page(CommandSpec const& spec, std::string_view path) {
    norvo_help::Page page{
        .about = std::string(help_about),
        .usage = fmt::format("{} help [COMMAND]...", path),
        .sections =
            {{.title = "Arguments",
              .entries = {{.head = "[COMMAND]...", .text = "The command whose help to print"}}},
             {.title = "Options", .entries = {{.head = "-h, --help", .text = "Print help"}}}},
    };
    // The example names the first shown command, so it follows the definition; without one the
    // page has no example.
    if (auto const* sub = first_shown(spec)) {
        page.example = norvo_help::Example{
            .command = fmt::format("{} help {}", path, sub->name),
            .comment = fmt::format("Print the help of `{} {}`", path, sub->name)};
    }
    return page;
}

}  // namespace norvo_machine::cli

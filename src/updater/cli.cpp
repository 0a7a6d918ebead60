#include "updater/cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "base/utf8.hpp"
#include "help/wrap.hpp"
#include "updater/command_table.hpp"

namespace norvo_updater {

namespace {

constexpr char const* program_name = "norvo-updater";

std::optional<std::uint64_t> parse_seconds(std::string const& text) {
    std::uint64_t value = 0;
    auto const* first = text.data();
    auto const* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
    }
    if (first == last || *first < '0' || *first > '9') {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(std::vector<std::string> const& argv,
                                                std::size_t help_width) {
    CLI::App app{"", program_name};
    app.set_help_flag("-h,--help", "Print help");
    app.require_subcommand(1);

    std::string request;
    std::string request_id;
    std::string stale = "300";
    std::map<std::string_view, std::string*> const values = {
        {"REQUEST", &request}, {"--request-id", &request_id}, {"--stale-after-seconds", &stale}};
    std::vector<std::pair<CommandRow const*, CLI::App*>> commands;
    for (auto const& row : command_table()) {
        auto* sub = app.add_subcommand(std::string(row.name), row.about);
        for (auto const& arg : row.args) {
            auto* option = sub->add_option(std::string(arg.name), *values.at(arg.name));
            option->type_name(std::string(arg.value_name));
            if (arg.required) {
                option->required();
            }
        }
        commands.emplace_back(&row, sub);
    }
    auto* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand");
    std::string help_for;
    help->add_option("COMMAND", help_for)->type_name("");

    auto const chosen = [&]() -> CommandRow const* {
        for (auto const& [row, sub] : commands) {
            if (sub->parsed()) {
                return row;
            }
        }
        return nullptr;
    };
    // The help of the chosen command, or the top level's.
    auto const help_text = [&](CommandRow const* row) {
        return norvo_help::render(row != nullptr ? help_page(*row) : top_help_page(), help_width);
    };
    auto const usage_error = [&](std::string const& message) {
        auto const* row = chosen();
        constexpr std::string_view usage_word = "Usage: ";
        auto const page = row != nullptr ? help_page(*row) : top_help_page();
        auto const usage = norvo_help::wrap(fmt::format("{}{}", usage_word, page.usage), help_width,
                                            0, usage_word.size());
        return ParseExit{
            .status = 2,
            .err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               fmt::join(usage, "\n"))};
    };

    if (argv.size() <= 1) {
        return ParseExit{.status = 2, .err = help_text(nullptr)};
    }
    auto const& first = argv[1];
    if (first != "-h" && first != "--help") {
        if (first.starts_with("-")) {
            return usage_error(
                fmt::format("unexpected argument '{}' found", norvo_base::utf8::lossy(first)));
        }
        bool known = false;
        for (auto const* sub : app.get_subcommands({})) {
            known = known || sub->get_name() == first;
        }
        if (!known) {
            return usage_error(fmt::format("the subcommand '{}' wasn't recognized",
                                           norvo_base::utf8::lossy(first)));
        }
    }
    std::vector<std::string> reversed(argv.rbegin(), argv.rend() - 1);
    try {
        app.parse(reversed);
    } catch (CLI::CallForHelp const&) {
        return ParseExit{.status = 0, .out = help_text(chosen())};
    } catch (CLI::CallForAllHelp const&) {
        return ParseExit{.status = 0, .out = help_text(chosen())};
    } catch (CLI::ParseError const& e) {
        // A subcommand's own help request arrives here too.
        if (e.get_exit_code() == 0) {
            return ParseExit{.status = 0, .out = help_text(chosen())};
        }
        std::string message = e.what();
        if (dynamic_cast<CLI::RequiredError const*>(&e) != nullptr &&
            app.get_subcommands().empty()) {
            message = "a subcommand is required but one was not provided";
        }
        return usage_error(message);
    }
    if (help->parsed()) {
        for (auto const& [row, sub] : commands) {
            if (!help_for.empty() && row->name == help_for) {
                return ParseExit{.status = 0, .out = help_text(row)};
            }
        }
        return ParseExit{.status = 0, .out = help_text(nullptr)};
    }
    auto const* row = chosen();
    if (row == nullptr) {
        return usage_error("a subcommand is required but one was not provided");
    }
    if (row->name == "inspect") {
        return Cli{Inspect{request}};
    }
    if (row->name == "run") {
        return Cli{Run{request}};
    }
    if (row->name == "launch") {
        return Cli{Launch{request}};
    }
    if (!norvo_base::utf8::is_valid(request_id)) {
        return usage_error("invalid UTF-8 was detected in the value of --request-id");
    }
    if (row->name == "cleanup") {
        return Cli{Cleanup{request, request_id}};
    }
    auto seconds = parse_seconds(stale);
    if (!seconds) {
        return usage_error(
            fmt::format("invalid value '{}' for '--stale-after-seconds <STALE_AFTER_SECONDS>': "
                        "an unsigned decimal integer is expected",
                        norvo_base::utf8::lossy(stale)));
    }
    return Cli{Requeue{request, request_id, *seconds}};
}

}  // namespace norvo_updater

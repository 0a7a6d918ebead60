#include "updater/cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <fmt/format.h>
#include <optional>

#include "base/utf8.hpp"

namespace norvo_updater {

namespace {

constexpr char const* program_name = "norvo-updater";

ParseExit usage_error(CLI::App const& app, std::string const& message) {
    return ParseExit{.status = 2,
                     .err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n",
                                        message, app.help("", CLI::AppFormatMode::Normal))};
}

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

std::variant<Cli, ParseExit> parse_command_line(std::vector<std::string> const& argv) {
    CLI::App app{"", program_name};
    app.set_help_flag("-h,--help", "Print help");
    app.require_subcommand(1);

    std::string request;
    std::string request_id;
    std::string stale = "300";
    auto request_arg = [&](CLI::App* sub) {
        sub->add_option("REQUEST", request)->required()->type_name("");
    };
    auto* inspect = app.add_subcommand("inspect");
    request_arg(inspect);
    auto* run = app.add_subcommand("run");
    request_arg(run);
    auto* launch = app.add_subcommand("launch");
    request_arg(launch);
    auto* cleanup = app.add_subcommand(
        "cleanup",
        "Remove a stale native one-shot owner after proving its helper claim is no longer alive");
    request_arg(cleanup);
    cleanup->add_option("--request-id", request_id)->required()->type_name("REQUEST_ID");
    auto* requeue = app.add_subcommand(
        "requeue",
        "Requeue a stale pre-activation claim after proving its helper is no longer alive");
    request_arg(requeue);
    requeue->add_option("--request-id", request_id)->required()->type_name("REQUEST_ID");
    requeue->add_option("--stale-after-seconds", stale)->type_name("STALE_AFTER_SECONDS");
    auto* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand");
    std::string help_for;
    help->add_option("COMMAND", help_for)->type_name("");

    if (argv.size() <= 1) {
        return ParseExit{.status = 2, .err = app.help()};
    }
    auto const& first = argv[1];
    if (first != "-h" && first != "--help") {
        if (first.starts_with("-")) {
            return usage_error(
                app, fmt::format("unexpected argument '{}' found", norvo_base::utf8::lossy(first)));
        }
        bool known = false;
        for (auto const* sub : app.get_subcommands({})) {
            known = known || sub->get_name() == first;
        }
        if (!known) {
            return usage_error(app, fmt::format("the subcommand '{}' wasn't recognized",
                                                norvo_base::utf8::lossy(first)));
        }
    }
    std::vector<std::string> reversed(argv.rbegin(), argv.rend() - 1);
    try {
        app.parse(reversed);
    } catch (CLI::CallForHelp const&) {
        return ParseExit{.status = 0, .out = app.help()};
    } catch (CLI::CallForAllHelp const&) {
        return ParseExit{.status = 0, .out = app.help("", CLI::AppFormatMode::All)};
    } catch (CLI::ParseError const& e) {
        // A subcommand's own help request arrives here too.
        if (e.get_exit_code() == 0) {
            return ParseExit{.status = 0, .out = app.help()};
        }
        std::string message = e.what();
        if (dynamic_cast<CLI::RequiredError const*>(&e) != nullptr &&
            app.get_subcommands().empty()) {
            message = "a subcommand is required but one was not provided";
        }
        return usage_error(app, message);
    }
    if (help->parsed()) {
        for (auto const* sub : app.get_subcommands({})) {
            if (!help_for.empty() && sub->get_name() == help_for) {
                return ParseExit{.status = 0, .out = sub->help()};
            }
        }
        // The top level's own help: `app.help()` would describe the chosen subcommand.
        return ParseExit{
            .status = 0,
            .out = app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal)};
    }
    if (inspect->parsed()) {
        return Cli{Inspect{request}};
    }
    if (run->parsed()) {
        return Cli{Run{request}};
    }
    if (launch->parsed()) {
        return Cli{Launch{request}};
    }
    if (!norvo_base::utf8::is_valid(request_id)) {
        return usage_error(app, "invalid UTF-8 was detected in the value of --request-id");
    }
    if (cleanup->parsed()) {
        return Cli{Cleanup{request, request_id}};
    }
    if (requeue->parsed()) {
        auto seconds = parse_seconds(stale);
        if (!seconds) {
            return usage_error(
                app, fmt::format("invalid value '{}' for '--stale-after-seconds "
                                 "<STALE_AFTER_SECONDS>': an unsigned decimal integer is expected",
                                 norvo_base::utf8::lossy(stale)));
        }
        return Cli{Requeue{request, request_id, *seconds}};
    }
    return usage_error(app, "a subcommand is required but one was not provided");
}

}  // namespace norvo_updater

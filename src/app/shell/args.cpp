/*
 * Turns the command line into an Args value and derives paths, window size and theme from it.
 * parse_args walks the words once, looks window options up in the command table and passes their
 * values to store, which checks them and fills the matching field. The walk stops at the first
 * help, version or refused word and returns a ParseExit holding the text to print. resolve_paths,
 * window_size and theme_of work from the finished values and share no state with the parser.
 */
#include "app/shell/args.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <set>

#include "app/shell/command_table.hpp"
#include "base/utf8.hpp"
#include "buildinfo/build_values.hpp"
#include "help/page.hpp"

namespace norvo_app::shell {

namespace {

constexpr std::string_view usage_line = "Usage: norvo-app [OPTIONS] [COMMAND]";

ParseExit usage_error(std::string const& message, std::string_view usage = usage_line) {
    return ParseExit{
        2,
        {},
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage)};
}

// Depends on the row order of the command table: row 0 is the window, row 1 is `status`. Swapping
// them there would swap the help texts and make find_option search the wrong options.
CommandRow const& window() { return command_table()[0]; }

CommandRow const& status_row() { return command_table()[1]; }

std::string help_text(CommandRow const& command, std::size_t width) {
    return norvo_help::render(help_page(command), width);
}

OptionRow const* find_option(std::string_view name) {
    for (auto const& o : window().options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// Stores one value; the message of a refused value otherwise.
std::optional<std::string> store(Args& a, OptionRow const& o, std::optional<std::string> value) {
    // For flags, paths and plain texts the name picks the field. A new table row of those kinds
    // needs a branch here too, because a name without one is accepted and its value dropped.
    auto const name = o.name;
    if (o.kind == OptionKind::flag) {
        if (name == "--background")
            a.background = true;
        if (name == "--isolated")
            a.isolated = true;
        if (name == "--no-helper")
            a.no_helper = true;
        if (name == "--no-ask")
            a.no_ask = true;
        return std::nullopt;
    }
    if (o.kind == OptionKind::optional_text) {
        // A bare --dock arrives without a value and is stored as an empty string, so a.dock can
        // tell "not given" from "given without an agent".
        auto text = value.value_or("");
        if (!norvo_base::utf8::is_valid(text)) {
            return fmt::format("invalid UTF-8 was detected in the value of '{} <{}>'", name,
                               o.value_name);
        }
        a.dock = std::move(text);
        return std::nullopt;
    }
    // The remaining kinds need a value. parse_args returns a usage error before calling when there
    // is none, so the dereference holds.
    auto const& text = *value;
    if (o.kind == OptionKind::path) {
        if (text.empty()) {
            return fmt::format("a value is required for '{} <{}>' but none was supplied", name,
                               o.value_name);
        }
        std::filesystem::path p(text);
        if (name == "--config-dir")
            a.config_dir = p;
        if (name == "--agents-dir")
            a.agents_dir = p;
        if (name == "--owner-dir")
            a.owner_dir = p;
        if (name == "--log")
            a.log = p;
        return std::nullopt;
    }
    if (!norvo_base::utf8::is_valid(text)) {
        return fmt::format("invalid UTF-8 was detected in the value of '{} <{}>'", name,
                           o.value_name);
    }
    if (o.kind == OptionKind::page) {
        auto page = parse_window_page(text);
        if (!page) {
            return fmt::format("invalid value '{}' for '--page <PAGE>'", text);
        }
        a.page = page;
        return std::nullopt;
    }
    if (name == "--size")
        a.size = text;
    if (name == "--theme")
        a.theme = text;
    if (name == "--machine-label")
        a.machine_label = text;
    return std::nullopt;
}

}  // namespace

// The index in window_page_names becomes the enum value, so both lists must keep the same order:
// "access" is at index 2, which is WindowPage::access.
std::optional<WindowPage> parse_window_page(std::string_view text) {
    for (std::size_t i = 0; i < window_page_names.size(); ++i) {
        if (window_page_names[i] == text) {
            return static_cast<WindowPage>(i);
        }
    }
    return std::nullopt;
}

std::variant<Args, ParseExit> parse_args(std::vector<std::string> const& args,
                                         std::size_t help_width) {
    Args a;
    std::set<std::string_view> seen;
    bool in_status = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view word = args[i];
        // Help wins over whatever follows it, but not over an earlier mistake: `--help --bogus`
        // prints help, while `--bogus --help` reports --bogus.
        if (word == "--help" || word == "-h") {
            return ParseExit{0, help_text(in_status ? status_row() : window(), help_width), {}};
        }
        if (!in_status && (word == "--version" || word == "-V")) {
            return ParseExit{0, fmt::format("norvo-app {}\n", norvo_buildinfo::BUILD.version), {}};
        }
        // Window options are not recognised after `status`, so they must come before it: `--log x
        // status` parses, `status --log x` is refused at --log.
        if (in_status) {
            if (word != "--require-ready") {
                return usage_error(fmt::format("unexpected argument '{}' found", word),
                                   "Usage: norvo-app status [OPTIONS]");
            }
            if (a.status->require_ready) {
                return usage_error("the argument '--require-ready' cannot be used multiple times",
                                   "Usage: norvo-app status [OPTIONS]");
            }
            a.status->require_ready = true;
            continue;
        }
        if (word == "status") {
            in_status = true;
            a.status = StatusCommand{};
            continue;
        }
        if (!word.starts_with("--")) {
            return usage_error(fmt::format("unexpected argument '{}' found", word));
        }
        // Splits at the first equals sign, so `--log=a=b` gives the path a=b.
        auto eq = word.find('=');
        auto name = word.substr(0, eq);
        auto const* o = find_option(name);
        if (!o) {
            return usage_error(fmt::format("unexpected argument '{}' found", name));
        }
        if (!seen.insert(o->name).second) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                           o->value_name.empty()
                                               ? std::string(o->name)
                                               : fmt::format("{} <{}>", o->name, o->value_name)));
        }
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            if (o->kind == OptionKind::flag) {
                return usage_error(
                    fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                word.substr(eq + 1), o->name));
            }
            value = std::string(word.substr(eq + 1));
        } else if (o->kind == OptionKind::optional_text) {
            // The next word is taken unless it starts with a dash, so `--dock status` stores
            // "status" as the dock text and does not select the command. `--dock= status` does
            // both.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                value = args[++i];
            }
        } else if (o->kind != OptionKind::flag) {
            if (i + 1 >= args.size()) {
                return usage_error(
                    fmt::format("a value is required for '{} <{}>' but none was supplied", o->name,
                                o->value_name));
            }
            // A required value is the next word whatever it looks like: `--log --help` sets the
            // log path to --help. Advancing i keeps that word from being read again as an option.
            value = args[++i];
        }
        if (auto refused = store(a, *o, std::move(value))) {
            return usage_error(*refused);
        }
    }
    // Checked after the loop because the two options may come in either order.
    if (a.isolated && !a.config_dir) {
        return usage_error(
            "the following required arguments were not provided:\n  --config-dir <CONFIG_DIR>");
    }
    return a;
}

std::expected<Paths, std::string> resolve_paths(Args const& args,
                                                norvo_platform::Facts const& facts) {
    Paths p;
    p.config = facts.dirs.config;
    if (args.isolated) {
        p.lock = p.config / "gui.lock";
    } else if (facts.dirs.data) {
        p.lock = *facts.dirs.data / "gui.lock";
    } else {
        return std::unexpected(std::string(
            "norvo-app: no data folder on this system for the GUI lock: pass --isolated "
            "--config-dir <folder>"));
    }

    // Ties an option, its platform default and the field to fill by reference, so the loop writes
    // straight into p. The option wins over the default, and the error names the first entry that
    // has neither.
    struct Pick {
        std::optional<std::filesystem::path> const& option;
        std::optional<std::filesystem::path> const& fact;
        std::filesystem::path& into;
        std::string_view name;
    };

    Pick picks[] = {{args.agents_dir, facts.dirs.agents, p.agents, "--agents-dir"},
                    {args.owner_dir, facts.dirs.owner, p.owner, "--owner-dir"},
                    {args.log, facts.dirs.log, p.log, "--log"}};
    for (auto& pick : picks) {
        if (pick.option) {
            pick.into = *pick.option;
        } else if (pick.fact) {
            pick.into = *pick.fact;
        } else {
            return std::unexpected(
                fmt::format("norvo-app: no home folder on this system: pass {}", pick.name));
        }
    }
    return p;
}

// Pieces that do not parse to their end are dropped without an error: "940x640pt" gives {940},
// "940xx640" gives {940, 640}. A caller that needs a fixed count must check it.
std::vector<double> parse_size(std::string_view text) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('x', start);
        auto piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        double v = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (!piece.empty() && ec == std::errc{} && p == piece.data() + piece.size()) {
            out.push_back(v);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// The value is taken whole or not at all: "800x200" gives 940 by 640, not 800 by 640. The limits
// are inclusive, so "560x320" is kept.
WindowSize window_size(std::optional<std::string> const& size) {
    if (!size) {
        return {};
    }
    auto n = parse_size(*size);
    // A size that is not finite is refused too: no window can have it.
    if (n.size() != 2 || !std::isfinite(n[0]) || !std::isfinite(n[1]) || !(n[0] >= 560) ||
        !(n[1] >= 320)) {
        return {};
    }
    return {n[0], n[1]};
}

// An absent option equals neither word and so ends at system, as does "Light" with a capital.
Theme theme_of(std::optional<std::string> const& theme) {
    if (theme == "light") {
        return Theme::light;
    }
    if (theme == "dark") {
        return Theme::dark;
    }
    return Theme::system;
}

}  // namespace norvo_app::shell

/*
 * Holds the options, pages and commands as static tables and builds two documents from them, the
 * --help page and the manual page. Both builders go through display, option_text and usage, so an
 * option reads the same in each. The parser looks up window options in the same rows, which ties
 * the names and kinds here to what is accepted. Nothing is changed after the tables are built.
 */
#include "app/shell/command_table.hpp"

#include <fmt/format.h>
#include <vector>

#include "app/shell/args.hpp"
#include "app/shell/texts.hpp"
#include "buildinfo/build_values.hpp"
#include "platform/os.hpp"

namespace norvo_app::shell {

namespace {

// The row order is the order shown in the help and the manual page. The name, dashes included, is
// what the parser matches, and the kind decides how it finds and checks the value, so changing a
// kind changes parsing as well as the text.
constexpr OptionRow window_options[] = {
    {"--background", "", OptionKind::flag, texts.background_help},
    {"--config-dir", "CONFIG_DIR", OptionKind::path,
     "The machine program's config folder: control.sock, helper.sock, status.json. Default: "
     "the system's config folder for norvo"},
    {"--isolated", "", OptionKind::flag,
     "Own only the explicit config folder: gui.lock lives in it, so a scripted or test run "
     "neither contends with the installed app nor asks it to leave. Needs --config-dir"},
    {"--no-helper", "", OptionKind::flag, "Do not serve helper.sock (the window and tray only)"},
    {"--no-ask", "", OptionKind::flag, texts.no_ask_help},
    {"--page", "PAGE", OptionKind::page,
     "Page to open first (default: the setup walk until it was finished once, then computer)"},
    {"--dock", "DOCK", OptionKind::optional_text,
     "Show the agent dock at launch; --dock <agent> also starts that agent once (claude-code)"},
    {"--size", "SIZE", OptionKind::text,
     norvo_platform::built_os == norvo_platform::Os::macos ? "Window size in points, WIDTHxHEIGHT"
                                                           : "Window size in pixels, WIDTHxHEIGHT"},
    {"--theme", "THEME", OptionKind::text,
     "Force light or dark for this window (default: follow the system)"},
    {"--machine-label", "MACHINE_LABEL", OptionKind::text, texts.machine_label_help},
    {"--agents-dir", "AGENTS_DIR", OptionKind::path,
     "Folder with agent tokens <host>.<name>.token"},
    {"--owner-dir", "OWNER_DIR", OptionKind::path,
     "Folder with owner tokens <host>.token, for opening the page signed in"},
    {"--log", "LOG", OptionKind::path, "The machine program's log"},
};

// These rows feed the help and the manual page. The parser compares the words after `status` with
// "--require-ready" itself, so a row added here is documented but not accepted until parse_args
// handles it.
constexpr OptionRow status_options[] = {
    {"--require-ready", "", OptionKind::flag,
     "Require a live event-loop response, tray, helper and matching machine build. Prints a "
     "closed, local-only JSON readiness report"},
};

// The names and words printed under --page. Parsing uses window_page_names instead, so a page must
// be added or renamed in both lists.
constexpr PageValue pages[] = {
    {"computer", "This computer"},
    {"tools", texts.tools_page},
    {"access", texts.access_page},
    {"connections", "Paired clients and the address for agent apps"},
    {"history", "Activity: the calls agents made here"},
    {"tasks", "Long-running programs agents started"},
    {"processes", "Your programs, and which agent started each"},
    {"usage", "The coding agents' tokens and cost"},
    {"settings", "Status, updates and this app"},
    {"about", "Version and build of this app"},
    {"setup", "The first-run walk; not in the sidebar"},
};
// Compares the counts, so a page added to one list alone stops the build. A differing name or
// order still compiles.
static_assert(std::size(pages) == window_page_names.size());

constexpr std::string_view status_about =
    "Say whether the app, its helper socket and the machine's control socket answer. Touches no "
    "permission, so it is safe from a shell";

std::vector<CommandRow> const& table() {
    static std::vector<CommandRow> const rows = {
        {.name = "norvo-app",
         .about = texts.help_title,
         .options = window_options,
         .example = {.command = "norvo-app --page usage --theme dark",
                     .comment = "Open the window on the usage page, in the dark look"}},
        {.name = "status",
         .about = status_about,
         .options = status_options,
         .example = {.command = "norvo-app status --require-ready",
                     .comment = "Check that the app, its tray and helper, and the machine answer"}},
    };
    return rows;
}

// An option's words; `--page` lists the pages, each on a line of its own.
std::string option_text(OptionRow const& option) {
    // Starts from a copy of the row's help and grows only for the page kind. A page with words
    // becomes "- about: Version and build of this app", and one without becomes its bare name.
    std::string text(option.help);
    if (option.kind == OptionKind::page) {
        text += "\nPossible values:";
        for (auto const& page : pages) {
            text += page.help.empty() ? fmt::format("\n- {}", page.name)
                                      : fmt::format("\n- {}: {}", page.name, page.help);
        }
    }
    return text;
}

// The window's row carries the program's own name, so it is told apart by that name; otherwise it
// would read "norvo-app norvo-app [OPTIONS]". The row named status gives "norvo-app status
// [OPTIONS]".
std::string usage(CommandRow const& command) {
    return command.name == "norvo-app" ? std::string("norvo-app [OPTIONS] [COMMAND]")
                                       : fmt::format("norvo-app {} [OPTIONS]", command.name);
}

}  // namespace

// An empty value_name is what marks a switch here, whatever the kind says, so a row that takes a
// value must name it or the help will show none.
std::string OptionRow::display() const {
    if (value_name.empty()) {
        return std::string(name);
    }
    return kind == OptionKind::optional_text ? fmt::format("{} [<{}>]", name, value_name)
                                             : fmt::format("{} <{}>", name, value_name);
}

std::span<CommandRow const> command_table() { return table(); }

std::span<PageValue const> page_values() { return pages; }

// The window's page gets a Commands section and the version entry. The page for `status` has
// neither, which agrees with the parser refusing --version after that word.
norvo_help::Page help_page(CommandRow const& command) {
    norvo_help::Page page{.about = std::string(command.about), .usage = usage(command)};
    bool const top = command.name == "norvo-app";
    if (top) {
        page.sections.push_back(
            {.title = "Commands",
             .entries = {{.head = "status", .text = std::string(table()[1].about)}}});
    }
    norvo_help::Section options{.title = "Options"};
    for (auto const& option : command.options) {
        options.entries.push_back({.head = option.display(), .text = option_text(option)});
    }
    // Help and version have no table rows because parse_args tests for them before it looks up an
    // option, so their entries are added by hand here and in man_page.
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    if (top) {
        options.entries.push_back({.head = "-V, --version", .text = "Print version"});
    }
    page.sections.push_back(std::move(options));
    page.example = command.example;
    return page;
}

// Covers both commands in one page. The options of `status` are nested under its entry in
// Commands, while the window's options get a section of their own.
norvo_help::ManPage man_page() {
    auto const& top = table()[0];
    auto const& status = table()[1];
    // Designated initializers must follow the order in which ManPage declares its members, or this
    // does not compile.
    norvo_help::ManPage page{
        .name = "norvo-app",
        .section = 1,
        .version = std::string(norvo_buildinfo::BUILD.version),
        .summary = std::string(texts.man_summary),
        .synopsis = {usage(top), usage(status), "norvo-app --help", "norvo-app --version"},
        .description = std::string(texts.man_description),
    };
    norvo_help::ManSection commands{.title = "Commands"};
    norvo_help::ManEntry status_entry{.head = usage(status), .text = std::string(status.about)};
    for (auto const& option : status.options) {
        status_entry.entries.push_back({.head = option.display(), .text = option_text(option)});
    }
    commands.entries.push_back(std::move(status_entry));
    norvo_help::ManSection options{.title = "Options"};
    for (auto const& option : top.options) {
        options.entries.push_back({.head = option.display(), .text = option_text(option)});
    }
    options.entries.push_back({.head = "-h, --help", .text = "Print help"});
    options.entries.push_back({.head = "-V, --version", .text = "Print version"});
    page.sections = {std::move(commands), std::move(options)};
    page.examples = {top.example, status.example};
    for (auto const& file : texts.files) {
        page.files.push_back({.head = std::string(file.path), .text = std::string(file.what)});
    }
    page.see_also = {"norvo(1)", "norvo-updater(8)"};
    return page;
}

}  // namespace norvo_app::shell

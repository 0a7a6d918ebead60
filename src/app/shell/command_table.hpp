#pragma once

#include <span>
#include <string>
#include <string_view>

#include "help/man_page.hpp"
#include "help/page.hpp"

/// The command line of `norvo-app` as data: the parser, the help and the manual page read it.
namespace norvo_app::shell {

enum class OptionKind { flag, text, path, page, optional_text };

struct OptionRow {
    std::string_view name;        // "--page"
    std::string_view value_name;  // "PAGE"; empty for a switch
    OptionKind kind;
    std::string_view help;

    /// "--page <PAGE>", "--dock [<DOCK>]" or "--background".
    std::string display() const;
};

struct CommandRow {
    std::string_view name;  // "norvo-app" for the window itself, else the command word
    std::string_view about;
    std::span<OptionRow const> options;
    norvo_help::Example example;
};

/// The window (the program given no command) first, then `status`.
std::span<CommandRow const> command_table();

/// What `--page` offers, each value with its words (empty for a page that needs none).
struct PageValue {
    std::string_view name;
    std::string_view help;
};

std::span<PageValue const> page_values();

/// The help of the window's options, or of `status`.
norvo_help::Page help_page(CommandRow const& command);

/// The manual page norvo-app(1).
norvo_help::ManPage man_page();

}  // namespace norvo_app::shell

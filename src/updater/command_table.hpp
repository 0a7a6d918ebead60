#pragma once

#include <span>
#include <string>
#include <string_view>

#include "help/man_page.hpp"
#include "help/page.hpp"

/// The commands of `norvo-updater` as data: the parser, the help and the manual page read it.
namespace norvo_updater {

struct ArgRow {
    std::string_view name;        // "REQUEST" for the positional, else "--request-id"
    std::string_view value_name;  // "REQUEST_ID"; empty for the positional
    std::string_view help;
    std::string_view default_value{};  // shown when not empty
    bool required = true;

    bool positional() const { return value_name.empty(); }

    /// "<REQUEST>" or "--request-id <REQUEST_ID>".
    std::string display() const;
};

struct CommandRow {
    std::string_view name;
    std::string about;
    std::span<ArgRow const> args;
    norvo_help::Example example;
};

/// inspect, run, launch, cleanup and requeue, in this order.
std::span<CommandRow const> command_table();

/// The top level's help, or a command's.
norvo_help::Page top_help_page();
norvo_help::Page help_page(CommandRow const& command);

/// The manual page norvo-updater(8).
norvo_help::ManPage man_page();

}  // namespace norvo_updater

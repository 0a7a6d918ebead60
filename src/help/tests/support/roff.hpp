#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/// Reading a generated manual page back, for the tests of the programs that make one.
namespace norvo_help::testing {

/// The roff requests and man(7) macros a page may use; any other line that starts with a dot
/// would be a text that escaped unquoted.
std::set<std::string> const& known_requests();

/// The lines of a page that start with a dot or an apostrophe but are no known request.
std::vector<std::string> unknown_requests(std::string_view roff);

/// The words of a page as a reader sees them, without man: requests dropped (the arguments of
/// the font and heading macros kept), font changes and the zero-width escape taken out, "\-" and
/// "\e" read as "-" and "\", each run of white space as one space.
std::string roff_text(std::string_view roff);

/// Whether a program of this name is on PATH.
bool have_program(std::string_view name);

struct ManText {
    std::string page;      // what a person reads, each run of white space as one space
    std::string warnings;  // what man and groff said on standard error
};

/// The page as `man -l` shows it (no hyphenation, no justification, 200 columns), or nothing
/// when man fails.
std::optional<ManText> man_text(std::string const& roff);

}  // namespace norvo_help::testing

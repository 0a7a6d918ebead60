#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "machine/cli/records.hpp"

namespace norvo_machine::cli {

/// What ends the program before any command runs: help, the version, or a usage error.
struct ParseExit {
    int status = 0;     // 0 for help and the version, 2 for a usage error
    std::string out{};  // for standard output
    std::string err{};  // for standard error
    bool operator==(ParseExit const&) const = default;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

/// Parses the process arguments against the definition of `norvo` and converts them into `Cli`.
/// `args[0]` is the program's path and is not examined. Help (`-h`, `--help`, the `help` word)
/// and `-V`/`--version` give status 0 with their text for standard output; every usage error
/// gives status 2 with the message and a usage line for standard error, as does the help of
/// `config`, `capability`, `signin` and `service` when nothing follows them. Never throws and
/// prints nothing. Help and the usage line are laid out `help_width` columns wide.
ParseOutcome parse_command_line(std::vector<std::string> const& args, std::size_t help_width = 80);

}  // namespace norvo_machine::cli

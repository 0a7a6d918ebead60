#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>

#include "machine/cli/records.hpp"

namespace norvo_machine::exposures {

/// The standard streams of `norvo expose`, and whether its input and error are terminals.
struct Terminal {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool in_terminal = false;
    bool err_terminal = false;
};

/// `norvo expose`: with `--stop` stops a name (exit 1 when it was not open), with no port or
/// `--list` lists the exposures with their state, else asks the person at the terminal and
/// opens the port. Gives the exit code, or the error that ends the program.
std::expected<int, std::string> command(std::filesystem::path const& folder,
                                        cli::ExposeArgs const& args, Terminal terminal);

}  // namespace norvo_machine::exposures

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// Running one of our programs the way a person does, to see the help it prints.
namespace norvo_help::testing {

/// What the program wrote to its standard output, which is a terminal `columns` wide, until it
/// ended; COLUMNS is not set. Fails the test on a broken spawn.
std::string output_on_terminal(std::filesystem::path const& program,
                               std::vector<std::string> const& args, unsigned short columns);

/// What the program wrote to its standard output, which is a pipe; COLUMNS is set to `columns`
/// when given and unset otherwise.
std::string output_through_pipe(std::filesystem::path const& program,
                                std::vector<std::string> const& args,
                                std::optional<std::string> const& columns);

}  // namespace norvo_help::testing

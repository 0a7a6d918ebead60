#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

/// The command line of `norvo-updater`: five commands, each naming one helper request file.
namespace norvo_updater {

struct Inspect {
    std::filesystem::path request;
};

struct Run {
    std::filesystem::path request;
};

struct Launch {
    std::filesystem::path request;
};

struct Cleanup {
    std::filesystem::path request;
    std::string request_id;
};

struct Requeue {
    std::filesystem::path request;
    std::string request_id;
    std::uint64_t stale_after_seconds = 300;
};

using Command = std::variant<Inspect, Run, Launch, Cleanup, Requeue>;

/// What the parse prints and the status the process ends with, when it runs no command: help
/// (0 on standard output; 2 on standard error when no argument was given) or a usage error (2).
struct ParseExit {
    int status = 2;
    std::string out{};
    std::string err{};
};

struct Cli {
    Command command;
};

/// Parses the process arguments, the program name first. Help and usage lines are laid out
/// `help_width` columns wide.
std::variant<Cli, ParseExit> parse_command_line(std::vector<std::string> const& argv,
                                                std::size_t help_width = 80);

}  // namespace norvo_updater

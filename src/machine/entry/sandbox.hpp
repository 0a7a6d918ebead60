#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os.hpp"

namespace norvo_machine::entry {

/// The word that starts the sandbox helper instead of a command.
inline constexpr std::string_view sandbox_word = "__norvo_sandbox";

/// What the program does with its arguments before it reads them as a command line.
enum class SandboxRoute {
    none,    // an ordinary command line
    helper,  // the sandbox helper runs (Linux)
    refuse,  // the helper does not exist on this system
};

/// `none` unless `args[1]` is exactly the sandbox word; nothing else is looked at first.
SandboxRoute sandbox_route(std::vector<std::string> const& args, norvo_platform::Os os);

/// What `refuse` prints on standard error, with status 125.
inline constexpr std::string_view sandbox_refusal =
    "norvo: the sandbox helper runs on Linux only\n";

/// Runs the helper in this process, given the program's own `argc` and `argv` (the program's
/// path first, then the sandbox word): on Linux it confines the process and execs the command,
/// returning 125 only when that fails; elsewhere it prints the refusal and returns 125.
int run_sandbox_helper(int argc, char** argv);

}  // namespace norvo_machine::entry

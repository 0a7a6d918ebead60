#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os.hpp"

namespace norvo_machine::entry {

/// The word that starts the sandbox helper instead of a command.
inline constexpr std::string_view sandbox_word = "__norvo_sandbox";

/// What the program does when its first argument is the sandbox word.
struct SandboxExit {
    int status = 125;
    std::string err;  // for standard error
};

/// Nothing unless `args[1]` is exactly the sandbox word (nothing else is looked at first).
/// Outside Linux the helper does not exist: "norvo: the sandbox helper runs on Linux only".
/// On Linux the helper belongs to the processes part of the program, which this build does
/// not hold yet, so it answers the same status with a line saying so.
std::optional<SandboxExit> sandbox_exit(std::vector<std::string> const& args,
                                        norvo_platform::Os os);

}  // namespace norvo_machine::entry

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys.hpp"

namespace norvo_update::detail {

/// One run of a program with an empty environment, standard input on the null device and
/// both outputs piped.
struct RunSpec {
    std::filesystem::path program{};
    std::vector<std::string> args{};
    std::optional<std::filesystem::path> cwd{};
    std::chrono::nanoseconds timeout{};
    std::size_t keep_bytes = 1024 * 1024;  // kept of each output; the rest is read and dropped
};

struct RunOutcome {
    enum class End { exited, signalled, timed_out };
    End end = End::exited;
    int status = 0;  // exit status, or the signal
    std::string out{};
    std::string err{};
};

/// Starts the program and waits for it, polling every 5 ms and draining both pipes while it
/// runs, so that a chatty program cannot block on a full pipe. At the deadline it is killed
/// and reaped. The error's `call` names the step that failed: "spawn", "wait" or "read".
norvo_platform::sys::Result<RunOutcome> run_captured(RunSpec const& spec);

}  // namespace norvo_update::detail

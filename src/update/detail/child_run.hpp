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
    std::filesystem::path program{};  // also the child's argv[0]
    std::vector<std::string> args{};
    std::optional<std::filesystem::path> cwd{};
    /// When set, the child runs the file open on this descriptor (execveat with
    /// AT_EMPTY_PATH), not `program`; a script's interpreter reads it as /dev/fd/N. An
    /// O_PATH descriptor serves.
    std::optional<int> program_fd{};
    /// When set, the child's working folder is the folder open on this descriptor, not `cwd`.
    std::optional<int> cwd_fd{};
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

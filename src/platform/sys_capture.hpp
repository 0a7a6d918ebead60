#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys.hpp"

namespace norvo_platform::sys {

/// How a captured child ended and what it wrote to its standard output.
struct Captured {
    int exit_code = -1;          // the exit status, or -1 when a signal ended it
    int signal = 0;              // the signal that ended it, or 0
    std::string output{};        // standard output, cut at the limit given
    std::string error_output{};  // standard error when kept, cut at the same limit

    bool succeeded() const { return exit_code == 0; }
};

struct CaptureOptions {
    std::chrono::milliseconds timeout{5000};  // after this the child is killed
    std::size_t output_limit = 64 * 1024;     // bytes kept of its standard output
    bool keep_error_output = false;           // pipe standard error into `error_output`
    /// When set, the child is polled and `pace` called between two polls instead of waiting on
    /// `timeout`: it sleeps as the caller's clock says and returns false once the caller's bound
    /// has passed, which kills and reaps the child (ETIMEDOUT). Lets a caller bound a child with
    /// an injected clock.
    std::function<bool()> pace{};
};

/// Runs `program` (an absolute path; no shell and no PATH search) with `args` as argv[1..], the
/// environment inherited, standard input (and, unless kept, standard error) on /dev/null and the
/// signal mask and dispositions reset, and waits for it. Fails when it cannot be started
/// (posix_spawn's error, e.g. ENOENT), and with ETIMEDOUT after killing a child that outlived the
/// timeout.
Result<Captured> capture(std::filesystem::path const& program, std::vector<std::string> const& args,
                         CaptureOptions const& options = {});

/// Runs `program` with `args` on this process's own standard streams, environment and working
/// folder, and waits for it without bound. Fails when it cannot be started; `output` stays
/// empty.
Result<Captured> run_attached(std::filesystem::path const& program,
                              std::vector<std::string> const& args);

}  // namespace norvo_platform::sys

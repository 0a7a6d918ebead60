#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/update_error.hpp"

namespace norvo_update {

/// How a program is run once to prove it works.
struct HealthCheckSpec {
    std::vector<std::string> args{};
    std::optional<std::filesystem::path> current_dir{};  // else the program's own folder
    std::chrono::nanoseconds timeout{};

    /// The arguments, no working folder and a 5-second limit.
    static HealthCheckSpec make(std::vector<std::string> args);
};

struct HealthCheckResult {
    std::string stdout_bytes;  // the first MiB of each output
    std::string stderr_bytes;
    std::int32_t exit_code = 0;
};

/// Runs the program at `path` (never looked up on a search path) with an empty environment,
/// no input and both outputs drained while it runs; kills it at the time limit. Fails with
/// `Io`, `HealthCheck`, `HealthCheckFailed` (exit code -1 for a signal) or `HealthCheckTimeout`.
UpdateResult<HealthCheckResult> run_staged_health_check(std::filesystem::path const& path,
                                                        HealthCheckSpec const& spec);

/// The same for the file the path names walked from `/` (see walk_from_root: as root, through
/// folders and links of root's alone; a link at the end is not followed), run from the
/// descriptor that walk opened, never by its path again; with no working folder given, in the
/// folder that walk found it in.
UpdateResult<HealthCheckResult> run_proven_health_check(std::filesystem::path const& path,
                                                        HealthCheckSpec const& spec);

}  // namespace norvo_update

#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exec/childenv.hpp"

namespace norvo_exec {

/// What one standard stream of a child is connected to.
enum class StdioMode { Inherit, Null, Piped };

/// What to start. `make` fills the defaults; callers set the rest directly.
struct SpawnSpec {
    std::string program{};  // a path, or a name looked up in the child's PATH
    /// When set, the child runs the executable open on this descriptor
    /// (`execveat(fd, "", argv, envp, AT_EMPTY_PATH)`) instead of `program`, which then gives
    /// only `argv[0]`: what runs is the file that was opened, whatever its path names by then.
    /// The descriptor stays ours (the child's copy goes at its exec); it must be above 2 and
    /// stay open until `spawn_tree` returns. A close-on-exec descriptor serves a compiled
    /// program but not a script with a `#!` line, whose interpreter the kernel hands the path
    /// /dev/fd/N of a descriptor gone by then (the start fails with ENOENT): a script is run
    /// by opening its interpreter here and handing the script to it some other way.
    std::optional<int> program_fd{};
    std::vector<std::string> args{};
    Env env{};  // the child's entire environment
    std::optional<std::filesystem::path> cwd{};
    bool kill_on_drop = false;
    /// `spawn_tree` starts the child in a session of its own (still leading its own group), so
    /// that it has no controlling terminal.
    bool new_session = false;
    StdioMode stdin_mode = StdioMode::Inherit;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    /// `spawn_tree` returns only once the child reached its program, and fails when it could
    /// not. Unset, it returns while the child is on its way there, and a failure there shows
    /// as the child's `start_error` once its exit was collected (or `settle_start` said so).
    bool wait_for_program = true;

    /// Spawn options for `program` with the base environment of this moment and no arguments.
    static SpawnSpec make(std::string program);

    /// Appends each argument in order.
    SpawnSpec& with_args(std::vector<std::string> const& more);

    /// Appends the pairs of a name-sorted map after what `env` holds; a repeated name is
    /// appended again, and the later entry wins in the child.
    SpawnSpec& envs(std::map<std::string, std::string> const& vars);

    SpawnSpec& current_dir(std::filesystem::path dir);
};

/// The argument vector that runs one shell line: "/bin/sh", "-c", line.
std::vector<std::string> shell_line(std::string line);

}  // namespace norvo_exec

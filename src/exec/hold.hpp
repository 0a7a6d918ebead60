#pragma once

#include <filesystem>
#include <optional>

/// How this process holds the whole trees of the programs it starts, beyond their process
/// groups, which `setsid` or `setpgid` leave.
namespace norvo_exec {

enum class Holding {
    /// Process groups only: what a program that holds nothing gets.
    group,
    /// This process is the child subreaper: a program's orphans stay below the program while
    /// it runs (it is made a subreaper too) and come to us at its exit, to be ended with it.
    subreaper,
    /// Each tree gets a cgroup of its own below this process's delegated cgroup.
    cgroup,
};

/// Makes every tree started from now on held as a whole. When `folder` (by default this
/// process's own cgroup v2 folder) is delegated to us, that is writable and marked delegated
/// by its manager (`user.delegate` or `trusted.delegate` set to 1, as systemd does for a unit
/// with `Delegate=yes`), each tree gets a cgroup of its own below it; otherwise this process
/// becomes the child subreaper. Called once, before the first start, by the program that
/// starts others and stays (`norvo run`). Returns what was chosen.
Holding hold_trees(std::optional<std::filesystem::path> folder = std::nullopt);

/// What `hold_trees` chose; `group` before it was called.
Holding holding();

/// Ends every process this process holds, started trees and their orphans alike, and reaps
/// what came to us; waits at most about two seconds for the last of them. For the end of the
/// service.
void end_every_tree();

}  // namespace norvo_exec

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "agent-catalog/preset.hpp"
#include "machine/toolbox/clock.hpp"
#include "machine/tools/disk/walk.hpp"
#include "machine/tools/disk/worktrees.hpp"

namespace norvo_machine::tools::disk {

/// Everything a disk call reads of its machine besides the files themselves: the home folder,
/// the clocks, the running processes, where git and the Trash are, and the call's limits.
struct Surroundings {
    std::filesystem::path home{};
    norvo_agent_catalog::System system = norvo_agent_catalog::built_system;
    /// The variables that the catalogue's placeholders read.
    norvo_agent_catalog::Lookup lookup = norvo_agent_catalog::no_variables();
    Clock const* steady = nullptr;                                  // null: the steady clock
    std::function<std::chrono::system_clock::time_point()> wall{};  // empty: the system clock
    /// The Trash that `feature` files go to.
    std::filesystem::path trash{};
    Probes probes{};
    std::vector<std::filesystem::path> git_candidates{};
    std::chrono::milliseconds git_limit = worktrees::git_limit;
    Budget budget{};
    /// The worktrees' walks end this long after the call started.
    std::chrono::seconds worktree_time{60};
    /// Called with each picked file's path just before it is checked again and removed.
    std::function<void(std::filesystem::path const&)> before_removal{};

    Clock const& clock() const { return steady != nullptr ? *steady : steady_clock(); }

    std::chrono::system_clock::time_point wall_now() const {
        return wall ? wall() : std::chrono::system_clock::now();
    }
};

}  // namespace norvo_machine::tools::disk

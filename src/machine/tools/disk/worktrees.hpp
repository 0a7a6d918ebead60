#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-catalog/preset.hpp"
#include "machine/toolbox/clock.hpp"
#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/git.hpp"

/// The git worktrees that coding agents leave in projects: found through the agent's projects
/// file, measured, and judged whether they may be removed. Never fails: whatever cannot be read
/// means fewer worktrees or a reason to keep one.
namespace norvo_machine::tools::disk {

/// What the running processes show, read once per call.
struct Probes {
    /// The short names of all running processes; empty when the table cannot be read.
    std::function<std::set<std::string>()> running;
    /// The paths running processes hold open; none when that could not be made out.
    std::function<std::optional<std::set<std::string>>()> open_files;
    /// The working folders of all running processes; empty when the table cannot be read.
    std::function<std::set<std::string>()> working_folders;
};

/// The live probes over /proc; open files are trusted through a canary made in
/// `<temporary>/norvo-<euid>`.
Probes live_probes(std::filesystem::path temporary);

/// The places git is looked for on `system`, in order.
std::vector<std::filesystem::path> git_candidates(norvo_agent_catalog::System system);

/// The snapshot of one call that chose a worktrees target; empty otherwise.
struct Seen {
    std::optional<std::filesystem::path> git{};
    std::set<std::string> working_folders{};
    std::optional<std::set<std::string>> open_files{};

    /// The first candidate that is a regular file (links followed), the open files and the
    /// working folders; the empty snapshot when no target is a worktrees target.
    static Seen now(std::span<Chosen const> targets, Probes const& probes,
                    std::span<std::filesystem::path const> candidates);
};

namespace worktrees {

/// One worktree folder found.
struct Found {
    std::filesystem::path path;
    std::filesystem::path repo;
    std::optional<std::string> keep{};
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

/// What the search is given.
struct Context {
    std::optional<std::filesystem::path> git{};
    std::optional<std::set<std::string>> const* open_files = nullptr;
    std::set<std::string> const* working_folders = nullptr;
    std::chrono::system_clock::time_point now{};
    std::chrono::steady_clock::time_point deadline{};
    Clock const* steady = nullptr;
    std::chrono::milliseconds git_limit = worktrees::git_limit;
    std::uint64_t file_limit = 500'000;
};

/// The keys of the projects object `key` of a projects file's text that begin with "/", in
/// sorted order; none when the text is no JSON object holding that object.
std::vector<std::string> project_keys(std::string_view text, std::string_view key);

/// The projects of one source: its file (placeholders expanded, at most 64 MiB, read only when
/// it is a regular file) and the keys of its projects object.
std::vector<std::filesystem::path> projects(norvo_agent_catalog::WorktreeSpec const& spec,
                                            norvo_agent_catalog::System system,
                                            std::filesystem::path const& home,
                                            norvo_agent_catalog::Lookup const& lookup);

/// One block of `git worktree list --porcelain`: the path as git printed it and its lock.
struct Listed {
    std::string path;
    bool locked = false;

    bool operator==(Listed const&) const = default;
};

/// The blocks of porcelain output that name a worktree, in order.
std::vector<Listed> read_porcelain(std::string_view text);

/// The reason `git status --porcelain --ignored` output keeps a worktree, or none.
std::optional<std::string> status_keep(std::string_view text);

/// What a worktree's walk found.
struct Measure {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    /// The newest modification time met, in Unix seconds.
    std::optional<std::int64_t> newest{};
    bool complete = true;
};

/// The reason to keep the worktree at `path` (canonical) of `project`, or none when it may go.
/// `listed` is the project's worktree list, none when git gave none.
std::optional<std::string> keep(
    std::filesystem::path const& path, std::filesystem::path const& project,
    std::optional<std::vector<std::pair<std::filesystem::path, bool>>> const& listed,
    Measure const& measure, std::uint32_t min_age_days, Context const& cx);

/// Every worktree of the source's projects, each once, measured and judged.
std::vector<Found> find(norvo_agent_catalog::WorktreeSpec const& spec,
                        norvo_agent_catalog::System system, std::filesystem::path const& home,
                        norvo_agent_catalog::Lookup const& lookup, std::uint32_t min_age_days,
                        Context const& cx);

}  // namespace worktrees

/// Reads a file of at most `max` bytes, opened without blocking and read only when it is a
/// regular file; none otherwise.
std::optional<std::string> read_regular(std::filesystem::path const& path, std::uint64_t max);

}  // namespace norvo_machine::tools::disk

#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-catalog/preset.hpp"

/// Deciding from what the login shell printed and from the program files found whether an agent
/// is installed. Pure: the caller runs the shell and lists the folders.
namespace norvo_agent_catalog::installed {

/// What the login shell reported.
struct Probe {
    /// The shell's search path exactly as printed; nothing when it printed none or an empty one.
    std::optional<std::string> path{};
    /// One entry per probed variable with a non-empty value.
    std::map<std::string, std::string> vars{};

    bool operator==(Probe const&) const = default;
};

/// One program file considered for a preset.
struct Candidate {
    std::string path;
    /// The canonical path of `path`, or `path` itself when it cannot be resolved.
    std::string real;
    std::optional<std::string> version{};
    /// Found through the login shell's search path rather than an install folder.
    bool on_path = false;
    /// A regular file the service may execute; clear for an entry that cannot be run.
    bool usable = false;

    bool operator==(Candidate const&) const = default;
};

/// The program chosen for an installed preset.
struct Installed {
    std::string path;
    std::string real;
    std::optional<std::string> version{};
    bool on_path = false;
    /// The program name it was found under ("cursor-agent" or "agent" for cursor).
    std::string program;
    /// The other usable candidates of the same program name, in search order.
    std::vector<Candidate> others{};

    bool operator==(Installed const&) const = default;
};

/// Why a preset that left traces is not installed.
struct Problem {
    /// A usable program of the preset's names that belongs to another tool.
    struct Foreign {
        std::string path;

        bool operator==(Foreign const&) const = default;
    };

    /// Only entries that cannot be run.
    struct Broken {
        std::string path;

        bool operator==(Broken const&) const = default;
    };

    /// This agent, but older than the preset's minimum version.
    struct Old {
        std::string path;
        std::string version;

        bool operator==(Old const&) const = default;
    };

    std::variant<Foreign, Broken, Old> value;

    bool operator==(Problem const&) const = default;
};

/// The candidates found under one program name, in search order.
struct ProgramCandidates {
    std::string program;
    std::vector<Candidate> candidates{};
};

/// The sorted variables the probe prints: every override's variable of every usage source and
/// the three XDG base folders, without duplicates.
std::vector<std::string> probe_vars(std::span<Preset const> presets);

/// The one-line script the login shell runs: the begin marker, the search path, each probed
/// variable, the end marker.
std::string probe_line(std::span<Preset const> presets);

/// Reads the shell's output; nothing without a begin marker followed later by an end marker.
std::optional<Probe> read_probe(std::string_view output);

/// Whether a usable candidate belongs to this preset: its real path holds one of the markers
/// (every candidate does when the preset has none).
bool is_this(Preset const& preset, Candidate const& candidate);

/// Whether a candidate's version is below `min_version`; false when either is unknown.
bool is_old(std::optional<std::string_view> min_version, Candidate const& candidate);

/// Chooses for one preset, from its programs' candidates in order, the installed program or the
/// problem; nothing when nothing was found.
std::optional<std::variant<Installed, Problem>> resolve(
    Preset const& preset, std::span<ProgramCandidates const> programs);

}  // namespace norvo_agent_catalog::installed

#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-catalog/installed.hpp"

/// Looking for the agents' programs on the search path and in the install folders.
namespace norvo_machine::agents {

using norvo_agent_catalog::installed::Candidate;
using norvo_agent_catalog::installed::Installed;
using norvo_agent_catalog::installed::Problem;

/// One complete look. Immutable once built; shared.
struct Found {
    /// The login shell's search path the look used.
    std::optional<std::string> path{};
    /// The variables the login shell printed for the look.
    std::map<std::string, std::string> vars{};
    std::map<std::string, Installed> installed{};
    std::map<std::string, Problem> problems{};
};

using FoundPtr = std::shared_ptr<Found const>;

/// The usable candidates named `program` in the folders of `search` (split at ":"), in order.
/// A leading "~" stands for `home`; empty and relative entries are skipped.
std::vector<Candidate> files_in(std::string_view search, std::string_view program, bool on_path,
                                std::optional<std::filesystem::path> const& home);

/// The entries named `program` in `folders` that exist (links not followed) but are no usable
/// candidate's path.
std::vector<Candidate> broken_in(std::vector<std::filesystem::path> const& folders,
                                 std::string_view program, bool on_path,
                                 std::vector<Candidate> const& usable);

/// The install folders that exist as folders and are not on the search path; version folders
/// expanded, highest name first.
std::vector<std::filesystem::path> install_folders(
    std::filesystem::path const& home, std::vector<std::filesystem::path> const& search);

/// Looks for every preset's programs on `path` and in the install folders under `home`.
Found look(std::optional<std::string> const& path,
           std::optional<std::filesystem::path> const& home);

}  // namespace norvo_machine::agents

#pragma once

#include <filesystem>
#include <variant>
#include <vector>

#include "agent-catalog/system.hpp"

namespace norvo_agent_catalog::folders {

/// A folder in which agent programs are looked for.
struct Folder {
    /// The folder itself.
    struct Plain {
        std::filesystem::path path;

        bool operator==(Plain const&) const = default;
    };

    /// Every entry of `base` joined with `suffix` (one folder per installed runtime version).
    struct Versions {
        std::filesystem::path base;
        std::filesystem::path suffix;

        bool operator==(Versions const&) const = default;
    };

    std::variant<Plain, Versions> value;

    bool operator==(Folder const&) const = default;
};

/// The install folders of `system` under `home`, in search order: the home's own program
/// folders, the system's, then the version managers' node folders. Empty on Windows.
std::vector<Folder> install_folders(System system, std::filesystem::path const& home);

}  // namespace norvo_agent_catalog::folders

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

/// The write floor: places on the machine that no tool may change, whatever the ceiling or a
/// grant allows. Pure functions: nothing here looks at the disk.
namespace norvo_tools::floor {

/// The reason `path` is on the floor ("/etc", ".git", ".ssh", "the machine's own folder", ...),
/// or none: the place it lies in, each kept with why a write there is refused (keys, or a file
/// that something runs later). Paths are compared by components, byte for byte; `path` is
/// judged as given (callers resolve links first). Allocates nothing.
std::optional<std::string_view> write_floor(
    std::filesystem::path const& path, std::filesystem::path const& home,
    std::optional<std::filesystem::path> const& machine_folder = std::nullopt);

/// The first place of the floor that lies inside `folder` (deeper than it), or none: removing
/// the folder would remove that place. The names found anywhere (".git", ".mcp.json") are not
/// looked for. Allocates nothing.
std::optional<std::string_view> held_place(std::filesystem::path const& folder,
                                           std::filesystem::path const& home);

/// The fifteen fixed places as absolute paths: the home folders and files that hold keys and
/// credentials, then "/etc", "/private/etc", "/Library/Keychains".
std::vector<std::filesystem::path> fixed_places(std::filesystem::path const& home);

}  // namespace norvo_tools::floor

#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/// The write floor: places on the machine that no tool may change, whatever the ceiling or a
/// grant allows. Pure functions: nothing here looks at the disk.
namespace norvo_tools::floor {

/// Where the owner's set-up moves places that the table names under the home: the config and
/// data folders (`XDG_CONFIG_HOME`, `XDG_DATA_HOME`), zsh's `ZDOTDIR`, and the folders of the
/// login search path. Each absolute; none where the set-up keeps the default.
struct Moved {
    std::optional<std::filesystem::path> config{};
    std::optional<std::filesystem::path> data{};
    std::optional<std::filesystem::path> zdotdir{};
    std::vector<std::filesystem::path> search{};
};

/// A place of the floor outside the table, as an absolute path whose names may hold one "*" at
/// their start or end, with the reason a write there is refused.
struct Extra {
    std::filesystem::path place;
    std::string_view reason;
    bool folder = true;
};

/// The places `moved` adds to the floor: every home place under `.config/` or `.local/share/`
/// again under the moved folder (with the table's reason), zsh's start-up files in `zdotdir`,
/// and each search folder ("a folder on the login search path"). A moved folder that is the
/// home's default, or the home itself, adds nothing.
std::vector<Extra> moved_places(std::filesystem::path const& home, Moved const& moved);

/// Every home-relative place of the table joined to `home`, cut before its first name that
/// holds a "*": the names a link in the home may stand for. In the table's order, each once.
std::vector<std::filesystem::path> home_names(std::filesystem::path const& home);

/// The reason `path` is on the floor ("/etc", ".git", ".ssh", "the machine's own folder", ...),
/// or none: the place it lies in, each kept with why a write there is refused (keys, or a file
/// that something runs later). Paths are compared by components, byte for byte; `path` is
/// judged as given: callers judge every spelling of a path (`extra`: the places the owner's
/// set-up adds, after the table's). Allocates nothing.
std::optional<std::string_view> write_floor(
    std::filesystem::path const& path, std::filesystem::path const& home,
    std::optional<std::filesystem::path> const& machine_folder = std::nullopt,
    std::span<Extra const> extra = {});

/// The first place of the floor that lies inside `folder` (deeper than it), or none: removing
/// the folder would remove that place. The names found anywhere (".git", ".mcp.json") are not
/// looked for. Allocates nothing.
std::optional<std::string_view> held_place(std::filesystem::path const& folder,
                                           std::filesystem::path const& home,
                                           std::span<Extra const> extra = {});

/// The fifteen fixed places as absolute paths: the home folders and files that hold keys and
/// credentials, then "/etc", "/private/etc", "/Library/Keychains".
std::vector<std::filesystem::path> fixed_places(std::filesystem::path const& home);

}  // namespace norvo_tools::floor

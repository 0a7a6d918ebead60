#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

/// The floor and secret names of the home that are symbolic links: an owner who keeps dotfiles
/// in a folder of their own links `~/.bashrc` or `~/.aws` there, and the shell and the programs
/// still use the file by its name in the home.
namespace norvo_machine::tools {

/// A name that is a link, or lies under one, and the canonical path of what it names.
struct LinkedName {
    std::filesystem::path name;
    std::filesystem::path target;

    bool operator==(LinkedName const&) const = default;
};

/// The links among `names` (absolute paths below `home`): every folder on the way from `home`
/// to a name, and the name itself, is looked at with lstat, and each link found is recorded
/// once with its target made canonical as far as it exists (a dangling link's target has its
/// missing names appended). Looks at nothing past a name that does not exist.
std::vector<LinkedName> linked_names(std::filesystem::path const& home,
                                     std::span<std::filesystem::path const> names);

/// `path` canonical as far as it exists, the missing names appended as they are.
std::filesystem::path canonical_as_far_as_exists(std::filesystem::path const& path);

/// `path` spelled through `link` when its target holds `path` (both in canonical form): the
/// link's name with the rest of `path` appended; none otherwise.
std::optional<std::filesystem::path> linked_spelling(LinkedName const& link,
                                                     std::filesystem::path const& path);

/// Whether a target of `links` lies inside `folder` (deeper than it, or the folder itself).
bool holds_linked(std::span<LinkedName const> links, std::filesystem::path const& folder);

}  // namespace norvo_machine::tools

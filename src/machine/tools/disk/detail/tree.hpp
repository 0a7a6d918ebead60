#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace norvo_machine::tools::disk::detail {

/// What the tree walk met.
enum class Met { file, folder, unreadable_folder, no_status, other };

/// One entry the walk met.
struct Entry {
    /// Its path up to its own name: the path of the folder listing it and a slash, or for the
    /// root, its path up to and with its last slash (possibly empty).
    std::string_view parent;
    /// Its own name, followed by a NUL.
    std::string_view name;
    /// The folder listing it, numbered from 1 in the order the walk opens folders; 0 for the
    /// root.
    std::uint64_t folder = 0;
    /// Null when it could not be read.
    struct stat const* status = nullptr;
    Met met = Met::other;

    /// Its whole path, `parent` then `name`.
    std::string path() const { return std::string(parent).append(name); }
};

/// Walks the tree at `root` in the order the system lists folders, holding at most 10 open,
/// following no symbolic link (not even `root`) and entering no folder of another device;
/// `visit` is given each entry's path, its status (null when it could not be read) and what
/// it is, and returning false stops the walk. The walk that gives whole entries is
/// `walk_entries` in walker.hpp.
void walk_tree(
    std::string const& root,
    std::function<bool(char const* path, struct stat const* status, Met met)> const& visit);

}  // namespace norvo_machine::tools::disk::detail

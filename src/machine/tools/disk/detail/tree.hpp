#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace norvo_machine::tools::disk::detail {

/// What the tree walk met.
enum class Met { file, folder, unreadable_folder, no_status, other };

/// Walks the tree at `root` in the order the system lists folders, holding at most 10 open,
/// following no symbolic link (not even `root`) and entering no folder of another device.
/// `visit` gets each entry's path, its status (null when it could not be read) and what it is;
/// returning false stops the walk. Entries are looked at relative to their open folder.
void walk_tree(
    std::string const& root,
    std::function<bool(char const* path, struct stat const* status, Met met)> const& visit);

}  // namespace norvo_machine::tools::disk::detail

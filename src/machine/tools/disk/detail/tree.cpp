/*
 * Adapts the entry walk to visitors that take a whole path as C text.
 */
#include "machine/tools/disk/detail/tree.hpp"

#include "machine/tools/disk/detail/walker.hpp"

namespace norvo_machine::tools::disk::detail {

void walk_tree(std::string const& root,
               std::function<bool(char const*, struct stat const*, Met)> const& visit) {
    std::string path;
    walk_entries(root, [&](Entry const& e) {
        // One buffer is reused, so the path is valid only during its visit.
        path.assign(e.parent).append(e.name);
        return visit(path.c_str(), e.status, e.met);
    });
}

}  // namespace norvo_machine::tools::disk::detail

#include "machine/tools/disk/detail/tree.hpp"

#include "machine/tools/disk/detail/walker.hpp"

namespace norvo_machine::tools::disk::detail {

void walk_tree(std::string const& root,
               std::function<bool(char const*, struct stat const*, Met)> const& visit) {
    walk_entries(root, [&](Entry const& e) { return visit(e.path.data(), e.status, e.met); });
}

}  // namespace norvo_machine::tools::disk::detail

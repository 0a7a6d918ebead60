#include "machine/tools/disk/detail/tree.hpp"

#include <ftw.h>

namespace norvo_machine::tools::disk::detail {

namespace {

using Visit = std::function<bool(char const*, struct stat const*, Met)>;

// nftw takes no user pointer, so the visitor of the walk running on this thread lives here.
thread_local Visit const* current = nullptr;

int on_entry(char const* path, struct stat const* status, int flag, struct FTW*) {
    Met met = Met::other;
    switch (flag) {
        case FTW_F:
            met = S_ISREG(status->st_mode) ? Met::file : Met::other;
            break;
        case FTW_D:
            met = Met::folder;
            break;
        case FTW_DNR:
            met = Met::unreadable_folder;
            break;
        case FTW_NS:
            met = Met::no_status;
            break;
        default:
            break;
    }
    return (*current)(path, met == Met::no_status ? nullptr : status, met) ? FTW_CONTINUE
                                                                           : FTW_STOP;
}

}  // namespace

void walk_tree(std::string const& root, Visit const& visit) {
    Visit const* outer = current;
    current = &visit;
    (void)::nftw(root.c_str(), on_entry, 10, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
    current = outer;
}

}  // namespace norvo_machine::tools::disk::detail

/*
 * Appends each suffix to the whole path, so "a.db" leads to "a.db-wal" and "a.db-shm", and
 * restricts the files one by one.
 */
#include "store/make_private.hpp"

#include <cerrno>

namespace norvo_store {

namespace sys = norvo_platform::sys;

sys::Result<void> make_private(std::filesystem::path const& path) {
    for (auto const* suffix : {"", "-wal", "-shm"}) {
        auto file = path;
        file += suffix;
        if (auto r = sys::chmod(file, 0600); !r && r.error().code != ENOENT) {
            return r;
        }
    }
    return {};
}

}  // namespace norvo_store

/*
 * Makes, opens and removes folders below the private folder that `SpillFolder` opens. Each step
 * names one entry relative to an open descriptor, so replacing a parent folder by a link meanwhile
 * does not redirect it.
 */
#include "machine/bridge/run_folder.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/result.hpp"
#include "machine/tools/exec/spill.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::bridge::run_folder {

namespace sys = norvo_platform::sys;
using norvo_platform::UniqueFd;

namespace {

sys::Result<UniqueFd> own_folder(int parent, std::string const& name) {
    auto made = sys::mkdirat(parent, name, 0700);
    // A folder left from earlier is accepted here and must pass the checks on owner and mode
    // below.
    if (!made && made.error().code != EEXIST) {
        return std::unexpected(made.error());
    }
    auto fd = NORVO_TRY(sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    auto st = NORVO_TRY(sys::fstat(fd.get()));
    // Checked on the open descriptor, not the name, so the folder tested is the one returned. Any
    // group or other bit refuses it: 0750 fails, 0700 passes.
    if (st.st_uid != sys::geteuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(sys::Error::from_errno("open", EPERM, name));
    }
    return fd;
}

}  // namespace

sys::Result<UniqueFd> open(std::filesystem::path const& temporary, std::string const& name) {
    tools::exec::SpillFolder spill(temporary, sys::geteuid());
    auto base = NORVO_TRY(spill.open_private());
    return own_folder(base.get(), name);
}

sys::Result<UniqueFd> open_nested(std::filesystem::path const& temporary, std::string const& first,
                                  std::string const& second) {
    auto outer = NORVO_TRY(open(temporary, first));
    return own_folder(outer.get(), second);
}

bool remove_at(int parent, std::string const& name) {
    auto st = sys::lstatat(parent, name);
    if (!st) {
        // A name that is already gone counts as removed.
        return st.error().code == ENOENT;
    }
    if (!S_ISDIR(st->st_mode)) {
        return static_cast<bool>(sys::unlinkat(parent, name));
    }
    auto dir = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        return false;
    }
    // `closedir` closes the descriptor its stream was given, and `dir` is still needed for the
    // removals, hence the duplicate.
    int listed = ::dup(dir->get());
    DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
    if (stream == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return false;
    }
    // Names are gathered first, so that entries do not vanish while the stream is being read.
    std::vector<std::string> names;
    while (auto* e = ::readdir(stream)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(std::move(n));
        }
    }
    ::closedir(stream);
    bool all = true;
    for (auto const& n : names) {
        // The call stands before `&&`, so the other entries are still removed after one fails.
        all = remove_at(dir->get(), n) && all;
    }
    return static_cast<bool>(sys::unlinkat(parent, name, AT_REMOVEDIR)) && all;
}

void remove(std::filesystem::path const& temporary, std::string const& name) {
    tools::exec::SpillFolder spill(temporary, sys::geteuid());
    if (auto base = spill.open_private()) {
        remove_at(base->get(), name);
    }
}

}  // namespace norvo_machine::bridge::run_folder

#include "machine/tools/exec/spill.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/result.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::tools::exec {

namespace sys = norvo_platform::sys;

namespace {

/// Opens `name` in `parent` as a folder of `euid`'s own that no one else may enter, creating it
/// with 0700 when missing.
sys::Result<UniqueFd> private_folder(int parent, std::string const& name, uid_t euid) {
    auto made = sys::mkdirat(parent, name, 0700);
    if (!made && made.error().code != EEXIST) {
        return std::unexpected(made.error());
    }
    auto fd = NORVO_TRY(sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    auto st = NORVO_TRY(sys::fstat(fd.get()));
    if (st.st_uid != euid || (st.st_mode & 077) != 0) {
        return std::unexpected(sys::Error::from_errno("open", EPERM, name));
    }
    return fd;
}

}  // namespace

SpillFolder::SpillFolder(std::filesystem::path temporary, uid_t euid)
    : temporary_(std::move(temporary))
    , private_(temporary_ / ("norvo-" + std::to_string(euid)))
    , exec_(private_ / "norvo-exec")
    , euid_(euid) {}

sys::Result<UniqueFd> SpillFolder::open_private() const {
    auto base = NORVO_TRY(sys::open(temporary_, O_RDONLY | O_DIRECTORY));
    return private_folder(base.get(), private_.filename(), euid_);
}

sys::Result<UniqueFd> SpillFolder::open_exec() const {
    auto mine = NORVO_TRY(open_private());
    return private_folder(mine.get(), "norvo-exec", euid_);
}

sys::Result<UniqueFd> SpillFolder::create(std::string const& name) const {
    auto dir = NORVO_TRY(open_exec());
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    auto fd = sys::openat(dir.get(), name, flags, 0600);
    if (!fd && fd.error().code == EEXIST) {
        NORVO_TRY(sys::unlinkat(dir.get(), name));
        fd = sys::openat(dir.get(), name, flags, 0600);
    }
    return fd;
}

std::string SpillFolder::file_name(std::uint32_t service, std::uint32_t child, bool stdout_stream) {
    return std::to_string(service) + "-" + std::to_string(child) +
           (stdout_stream ? ".stdout" : ".stderr");
}

}  // namespace norvo_machine::tools::exec

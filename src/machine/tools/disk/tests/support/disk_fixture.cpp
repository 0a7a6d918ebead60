/*
 * Backdates files and trees, runs shell lines, and runs a callback with fewer root rights. The
 * tree helper applies the single-path one to each entry, then to the root; the rights helper saves
 * the thread's capabilities, lowers them and puts them back.
 */
#include "machine/tools/disk/tests/support/disk_fixture.hpp"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvo_machine::tools::disk::testing {

void age(std::filesystem::path const& path, std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = std::time(nullptr) - seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void age_tree(std::filesystem::path const& root, std::int64_t seconds) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        age(it->path(), seconds);
    }
    // The iterator yields only what lies below the root, so the root needs its own call.
    age(root, seconds);
}

int shell(std::string const& line) { return std::system(line.c_str()); }

void without_override(std::function<void()> const& body) {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    // Version 3 spreads each set over two 32-bit words, hence two elements.
    __user_cap_data_struct had[2]{};
    if (::syscall(SYS_capget, &header, had) != 0) {
        body();
        return;
    }
    auto less = had[0];
    // Permitted bits stay, which lets the later capset raise these again. They are bits 1 to 3: an
    // effective word of 0xf becomes 0x1.
    less.effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    __user_cap_data_struct set[2] = {less, had[1]};
    bool const dropped = ::syscall(SYS_capset, &header, set) == 0;
    body();
    if (dropped) {
        (void)::syscall(SYS_capset, &header, had);
    }
}

}  // namespace norvo_machine::tools::disk::testing

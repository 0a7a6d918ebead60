#include "machine/tools/disk/tests/support/disk_fixture.hpp"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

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
    age(root, seconds);
}

int shell(std::string const& line) { return std::system(line.c_str()); }

}  // namespace norvo_machine::tools::disk::testing

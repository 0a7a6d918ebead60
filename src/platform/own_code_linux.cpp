#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include "platform/own_code.hpp"

namespace norvo_platform {

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string_view permissions;
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
};

template <class T>
bool number(std::string_view& line, T& out, int base) {
    auto const [at, ec] = std::from_chars(line.data(), line.data() + line.size(), out, base);
    if (ec != std::errc{}) {
        return false;
    }
    line.remove_prefix(static_cast<std::size_t>(at - line.data()));
    return true;
}

bool skip(std::string_view& line, char c) {
    if (line.empty() || line.front() != c) {
        return false;
    }
    line.remove_prefix(1);
    return true;
}

// One line of /proc/self/maps: "start-end perms offset major:minor inode [path]".
bool parse(std::string_view line, Mapping& m) {
    std::uint64_t offset = 0;
    if (!number(line, m.start, 16) || !skip(line, '-') || !number(line, m.end, 16) ||
        !skip(line, ' ')) {
        return false;
    }
    auto const space = line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    m.permissions = line.substr(0, space);
    line.remove_prefix(space + 1);
    return number(line, offset, 16) && skip(line, ' ') && number(line, m.major, 16) &&
           skip(line, ':') && number(line, m.minor, 16) && skip(line, ' ') &&
           number(line, m.inode, 10);
}

}  // namespace

sys::Result<std::size_t> release_own_code() {
    auto const exe = sys::stat("/proc/self/exe");
    if (!exe) {
        return std::unexpected(exe.error());
    }
    auto const maps = sys::read_file("/proc/self/maps");
    if (!maps) {
        return std::unexpected(maps.error());
    }
    std::size_t released = 0;
    std::string_view rest = *maps;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto const line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        Mapping m;
        // Only the code: its pages are never written, so dropping them loses nothing. The data
        // segments hold relocated and written pages and are left alone.
        if (!parse(line, m) || m.permissions != "r-xp" || m.inode != exe->st_ino ||
            ::makedev(m.major, m.minor) != exe->st_dev) {
            continue;
        }
        auto const length = static_cast<std::size_t>(m.end - m.start);
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is the mapping's own.
        if (::madvise(reinterpret_cast<void*>(m.start), length, MADV_DONTNEED) == 0) {
            released += length;
        }
    }
    return released;
}

}  // namespace norvo_platform

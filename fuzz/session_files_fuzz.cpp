// The dock log and the head of a session file: any bytes give rows whose session and path
// follow from their start time and run id, and a working folder or none, without blocking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "machine/sessions/dock.hpp"
#include "machine/sessions/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    for (auto const& row : norvo_machine::sessions::dock::parse(text, "/dock.log")) {
        if (!row.dock || !row.session.starts_with("dock-") ||
            row.path != "/dock.log#" + row.session.substr(5)) {
            std::abort();
        }
    }
    int fd = ::memfd_create("session", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        (void)norvo_machine::sessions::read_cwd("/proc/self/fd/" + std::to_string(fd));
    }
    ::close(fd);
    return 0;
}

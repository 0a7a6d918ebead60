// The first byte picks a reader of /proc text, mountinfo or os-release; the rest is the file.
// No text may crash a reader, and any name written into a stat line reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proc_text.hpp"

using namespace norvo_platform::proc;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0: {
            (void)parse_stat(text);
            // Any name the kernel may show: the fields after it must read back as written.
            std::string line = "9 (" + std::string(text) +
                               ") S 4 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 "
                               "1 0 77 1 1 1\n";
            auto back = parse_stat(line);
            if (!back || back->comm != text || back->ppid != 4 || back->start_ticks != 77 ||
                back->state != 'S') {
                std::abort();
            }
            break;
        }
        case 1:
            (void)parse_status_uids(text);
            break;
        case 2:
            (void)split_cmdline(text);
            break;
        case 3:
            (void)os_release_pretty_name(text);
            break;
        case 4:
            (void)parse_meminfo(text);
            break;
        case 5: {
            auto s = parse_proc_stat(text);
            for (auto const& c : s.cpus) {
                if (c.idle > c.total) {
                    std::abort();
                }
            }
            break;
        }
        default:
            (void)parse_mountinfo(text);
            break;
    }
    return 0;
}

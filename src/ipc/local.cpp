/*
 * Builds socket file names that differ from call to call by taking a number from one process-wide
 * atomic counter and writing it in base 36 after the process id.
 */
#include "ipc/local.hpp"

#include <algorithm>
#include <atomic>

#include "platform/sys.hpp"

namespace norvo_ipc::local {

namespace {

std::atomic<std::uint32_t> next_temp_counter{0};

}  // namespace

std::string base36(std::uint32_t value) {
    constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    // The body runs once even for 0, which gives "0". Digits come out lowest first, 36 as "01",
    // hence the reverse.
    do {
        out += digits[value % 36];
        value /= 36;
    } while (value != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string detail::temp_name_for(std::uint32_t pid, std::uint32_t counter) {
    return ".t" + base36(pid) + base36(counter);
}

std::string temp_name() {
    // Unsigned arithmetic wraps to 0 after the largest value.
    std::uint32_t counter = next_temp_counter.fetch_add(1, std::memory_order_relaxed);
    return detail::temp_name_for(static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
                                 counter);
}

}  // namespace norvo_ipc::local

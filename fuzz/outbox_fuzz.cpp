// Random stream control messages, binary frames and consumer actions fed to one outbox never
// give a sanitizer report, and once the link is retired and every handle dropped nothing it
// reserved is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/tests/support/script_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (!norvo_link::testing::run_script(std::span<std::uint8_t const>(data, size))) {
        std::abort();
    }
    return 0;
}

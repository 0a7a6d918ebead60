// An agent's output line in either dialect: any text gives a list of events and never fails;
// the first byte picks the dialect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/bridge/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view line(reinterpret_cast<char const*>(data + 1), size - 1);
    (void)norvo_machine::bridge::parse(static_cast<std::uint8_t>(data[0] & 1), line);
    return 0;
}

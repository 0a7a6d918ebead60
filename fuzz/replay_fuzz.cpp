// Any bytes replay on a terminal screen of any width without failing, and the text holds no
// trailing white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/tasks/replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Narrow screens keep each run short; the width cap is tested elsewhere.
    std::uint16_t cols = static_cast<std::uint16_t>(data[0] % 200);
    std::string_view bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    auto text = norvo_machine::tasks::replay(bytes, cols);
    if (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
        std::abort();
    }
    return 0;
}

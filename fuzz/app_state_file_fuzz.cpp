// The app state file: any text reads as a record or is refused, and a record read writes to a
// text that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/host/continuity.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto saved = norvo_app_host::continuity::read_saved(text);
    if (!saved) {
        return 0;
    }
    auto again =
        norvo_app_host::continuity::read_saved(norvo_app_host::continuity::write_saved(*saved));
    if (!again || *again != *saved) {
        std::abort();
    }
    return 0;
}

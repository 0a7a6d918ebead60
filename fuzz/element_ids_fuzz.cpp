// Element ids of an outline: any text gives a set whose every id appears bracketed in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "computer/computer.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    for (auto const& id : norvo_computer::element_ids(text)) {
        if (text.find("[" + id + "]") == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}

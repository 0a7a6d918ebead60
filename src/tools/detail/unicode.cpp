/*
 * Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx): "é", bytes C3 A9, gives 1.
 */
#include "tools/detail/unicode.hpp"

#include <cstdint>

namespace norvo_tools::detail {

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        if ((static_cast<std::uint8_t>(ch) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

}  // namespace norvo_tools::detail

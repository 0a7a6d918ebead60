// The reader of clients.allow: lines, comments, keys and notes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto listed = norvo_machine::pairing::entries(text);
    for (auto const& line : norvo_machine::pairing::split_lines(text)) {
        (void)norvo_machine::pairing::first_word(line);
    }
    for (auto const& entry : listed) {
        if (entry.key.empty()) {
            __builtin_trap();  // every listed client has a key
        }
    }
    return 0;
}

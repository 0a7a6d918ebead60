// Key names and typed text: any name looks up as a key or none, and every character of any
// text has a keysym or types nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eye-macos/keymap.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace keymap = norvo_eye_macos::keymap;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto key = keymap::lookup(text); key && key->keysym == 0) {
        std::abort();
    }
    for (auto c : keymap::scalars(text)) {
        if (auto k = keymap::char_keysym(c); k && *k == 0) {
            std::abort();
        }
    }
    return 0;
}

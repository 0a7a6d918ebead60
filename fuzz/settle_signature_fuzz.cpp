// Screen signatures of frames whose announced size comes from the input and need not match the
// pixels: never a read past the buffer, and 1296 bytes or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "computer/settle.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    norvo_computer::backend::CaptureFrame f;
    std::memcpy(&f.width, data, 4);
    std::memcpy(&f.height, data + 4, 4);
    f.width %= 1u << ((data[0] & 1) ? 31 : 10);
    f.height %= 1u << ((data[4] & 1) ? 31 : 10);
    f.pixels.assign(reinterpret_cast<std::byte const*>(data + 8),
                    reinterpret_cast<std::byte const*>(data + size));
    auto s = norvo_computer::settle::signature(f);
    if (!s.empty() && s.size() != 1296) {
        std::abort();
    }
    return 0;
}

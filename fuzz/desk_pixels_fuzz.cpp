// Captured pixel rows: any sizes and bytes give packed RGBA of exactly 4 x width x height bytes,
// or nothing, without reading past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "eye-macos/geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace geometry = norvo_eye_macos::geometry;
    if (size < 6) {
        return 0;
    }
    std::uint64_t width = data[0] | (data[1] << 8);
    std::uint64_t height = data[2] | (data[3] << 8);
    std::uint64_t stride = data[4] | (data[5] << 8);
    auto bytes = std::as_bytes(std::span(data + 6, size - 6));
    auto rgba = geometry::bgra_strided_to_rgba(bytes, width, height, stride);
    if (rgba && rgba->size() != 4 * width * height) {
        std::abort();
    }
    return 0;
}

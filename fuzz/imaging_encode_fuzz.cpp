// Encoding frames: the shape, the crop and the limit come from the input, the frame holds at
// most 4 MiB (a larger one takes seconds to shrink in this build, past the run's time bound on a
// busy machine; the encoder has no branch of its own for size). Every call gives a PNG of the
// promised size or one of the encoder's refusals.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "computer/imaging.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 24) {
        return 0;
    }
    std::uint32_t v[6];
    std::memcpy(v, data, sizeof v);
    norvo_computer::backend::CaptureFrame f;
    f.width = v[0] % 2048 + (v[0] >> 31);
    f.height = v[1] % 2048;
    std::uint64_t const bytes = std::uint64_t{f.width} * f.height * 4;
    bool const exact = (data[0] & 2) != 0;
    std::uint64_t const have = exact ? bytes : (size - 24);
    if (have > (4u << 20)) {
        return 0;
    }
    f.pixels.resize(have);
    // An empty vector's data() may be null, which memcpy must not get even for no bytes.
    if (auto const n = std::min<std::uint64_t>(have, size - 24); n > 0) {
        std::memcpy(f.pixels.data(), data + 24, n);
    }
    std::optional<norvo_computer::imaging::Crop> crop;
    if (data[1] & 1) {
        crop = norvo_computer::imaging::Crop{v[2], v[3], v[4] % 4096, v[5] % 4096};
    }
    std::uint32_t const edge = data[2] % 2 ? 32 + data[3] : 2000;
    auto e = norvo_computer::imaging::encode(f, crop, edge);
    if (e) {
        auto const longer = std::max(e->width, e->height);
        auto const source = std::max(e->source_width, e->source_height);
        bool const kept = e->width == e->source_width && e->height == e->source_height;
        if (e->width == 0 || e->height == 0 || (source <= edge ? !kept : longer > edge)) {
            std::abort();
        }
    }
    return 0;
}

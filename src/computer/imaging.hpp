#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "computer/backend.hpp"

/// Turns captured frames into PNG images: crop, drop the fourth byte, shrink so the longer side
/// fits, compress.
namespace norvo_computer::imaging {

namespace tc = norvo_tools::computer;

/// A rectangle in frame pixels.
struct Crop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

struct Encoded {
    std::vector<std::byte> png{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;

    /// The image record: "png", the size and the PNG in standard Base64.
    tc::Image image() const;
};

/// Crops `frame` (the whole frame without a crop), shrinks it so its longer side is at most
/// `max_edge` and compresses it. Fails with `failed` "the backend returned a frame of the wrong
/// size" when the pixel bytes are not width × height × 4, and with `bad_args` "the region is
/// empty or outside the screen" for an empty region or one past the frame's edge. All sizes are
/// checked in 64 bits before any buffer is sized.
backend::Outcome<Encoded> encode(backend::CaptureFrame const& frame, std::optional<Crop> crop,
                                 std::uint32_t max_edge);

/// The size `encode` shrinks a region of w × h to: each side times max_edge ÷ the longer side,
/// rounded half away from zero and at least 1, when the longer side exceeds max_edge.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h,
                                                    std::uint32_t max_edge);

/// Resamples packed RGB of w × h to nw × nh (each no larger than the source) with a separable
/// Catmull-Rom filter whose support grows with the shrink factor; taps past an edge are dropped
/// and the rest renormalised.
std::vector<std::uint8_t> shrink_rgb(std::span<std::uint8_t const> rgb, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t nw, std::uint32_t nh);

/// A PNG of the packed 8-bit RGB rows: signature, IHDR, IDAT, IEND and nothing else. Fails with
/// `failed` "png: {}".
backend::Outcome<std::vector<std::byte>> png_rgb(std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t const> rgb);

}  // namespace norvo_computer::imaging

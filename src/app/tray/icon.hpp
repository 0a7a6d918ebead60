#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "app/shell/headline.hpp"

namespace norvo_app::tray {

inline constexpr std::size_t icon_side = 44;

/// 44 × 44 RGBA, 8 bits a channel, rows top to bottom.
using Image = std::array<std::uint8_t, icon_side * icon_side * 4>;

struct Rgb {
    std::uint8_t r, g, b;

    bool operator==(Rgb const&) const = default;
};

/// The status dot's colour of each light.
Rgb colour(shell::Light light);

/// The app's mark in white (dark menu bar) or black, with the status dot at (35, 35).
Image icon(shell::Light light, bool dark);

}  // namespace norvo_app::tray

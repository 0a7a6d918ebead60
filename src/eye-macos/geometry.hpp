#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/computer.hpp"

/// Screen geometry shared by the desktop backends: rounding into the wire's integer types,
/// which display holds a window, and pixel rows into the frame layout.
namespace norvo_eye_macos::geometry {

namespace tc = norvo_tools::computer;

/// The nearest integer, halves away from zero, clamped into the type's range; NaN gives 0.
std::int32_t round_i32(double v);
std::uint32_t round_u32(double v);

/// The pixel count of `points` at `scale`: the nearest integer, at least 1, saturated.
std::uint32_t pixel_length(double points, double scale);

/// The first display whose half-open box holds the centre of the rectangle, or none.
tc::DisplayInfo const* display_holding(std::vector<tc::DisplayInfo> const& displays, double x,
                                       double y, double w, double h);

/// Whether the point lies in some display's half-open box; never for NaN.
bool on_some_display(std::vector<tc::DisplayInfo> const& displays, double x, double y);

/// Packed RGBA rows from blue-green-red-alpha rows `stride` bytes apart; nothing when the sizes
/// do not fit the bytes given.
std::optional<std::vector<std::byte>> bgra_strided_to_rgba(std::span<std::byte const> bytes,
                                                           std::uint64_t width,
                                                           std::uint64_t height,
                                                           std::uint64_t stride);

/// One window as the window system lists it, front first.
struct RawWindow {
    std::uint64_t number = 0;
    std::optional<std::int32_t> pid{};
    std::string owner;
    std::string name;
    /// An ordinary application window (not a menu, tooltip or overlay).
    bool normal = true;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool on_screen = false;
};

/// The window list: normal windows at least a point wide and tall, in the given order; the
/// first on-screen window of the frontmost process is the focused one, and only it.
std::vector<tc::WindowInfo> list_windows(std::vector<RawWindow> const& raw,
                                         std::vector<tc::DisplayInfo> const& displays,
                                         std::optional<std::int32_t> frontmost_pid);

}  // namespace norvo_eye_macos::geometry

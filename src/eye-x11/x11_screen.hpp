#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computer/backend.hpp"
#include "eye-macos/geometry.hpp"
#include "eye-x11/x11_link.hpp"

/// What the X server shows: its monitors, its top-level windows and their pixels.
namespace norvo_eye_x11::screen {

namespace geometry = norvo_eye_macos::geometry;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;

/// The active RandR monitors, each named by its name atom; the whole screen as one display
/// when the server has no monitor list.
std::vector<tc::DisplayInfo> displays(Link& link);

/// The application of the active window, else of the window with the input focus.
struct Frontmost {
    std::optional<std::int32_t> pid{};
    std::string name;  // its WM_CLASS class, empty when unset
};

std::optional<Frontmost> frontmost(Link& link);

/// The active window, else the top-level window that holds the input focus.
std::optional<std::uint64_t> front_window(Link& link);

/// The top-level windows, front first.
std::vector<geometry::RawWindow> raw_windows(Link& link);

/// The pixels of a display or a window, the pointer drawn in when `cursor` says so.
backend::Outcome<backend::CaptureFrame> capture(Link& link, backend::CaptureTarget target,
                                                bool cursor);

/// Where the pointer is, in screen pixels.
std::optional<backend::ScreenPoint> pointer(Link& link);

}  // namespace norvo_eye_x11::screen

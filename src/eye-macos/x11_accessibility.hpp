#pragma once

#include <memory>
#include <optional>
#include <string>

#include "eye-macos/atspi.hpp"
#include "eye-macos/x11.hpp"

namespace norvo_eye_macos::x11 {

/// The accessibility side of the X11 backend over AT-SPI: windows are named by their X window
/// number and found through the window list of `display` (none: DISPLAY of the process).
std::shared_ptr<Accessibility> atspi_accessibility(std::optional<std::string> display = {},
                                                   atspi::Options options = {});

}  // namespace norvo_eye_macos::x11

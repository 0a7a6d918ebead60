#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "computer/backend.hpp"
#include "computer/clock.hpp"

/// Deciding when the screen has stopped changing after input, from small luminance signatures
/// of one display taken every poll.
namespace norvo_computer::settle {

struct SettleTiming {
    std::chrono::milliseconds min_wait{120};
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds max_wait{3000};
};

inline constexpr int grid_rows = 27;
inline constexpr int grid_columns = 48;

/// 27 × 48 mean luminances of the frame, row-major; empty for a frame without its pixels. Sizes
/// are checked in 64 bits before anything is read.
std::string signature(backend::CaptureFrame const& frame);

/// Equal lengths and no cell differing by more than 8.
bool same_screen(std::string const& a, std::string const& b);

/// The signature of a fresh capture of `display` without the pointer, or none.
std::optional<std::string> look(backend::Backend& backend, std::uint32_t display);

/// Waits until the screen has been quiet for `quiet` (and at least `min_wait` after t0) or
/// `max_wait` has passed. Returns (settled_ms, settled).
std::pair<std::uint64_t, bool> wait(backend::Backend& backend, Clock const& clock,
                                    std::uint32_t display, SettleTiming const& timing,
                                    std::optional<std::string> before,
                                    std::chrono::steady_clock::time_point t0);

/// Whole milliseconds of a duration, 0 when negative, saturating.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace norvo_computer::settle

/*
 * Condenses a captured frame into one brightness byte per cell of a fixed grid and uses these
 * strings to judge when a display has come to rest. look captures and condenses, same_screen
 * compares with a tolerance, and wait loops over both until the picture holds still or time runs
 * out. The first reference comes from the caller, so a change that lands before the first poll
 * still counts.
 */
#include "computer/settle.hpp"

#include <algorithm>
#include <cstdlib>

namespace norvo_computer::settle {

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string signature(backend::CaptureFrame const& frame) {
    std::uint64_t const w = frame.width;
    std::uint64_t const h = frame.height;
    // Compared in pixels, because w * h * 4 could wrap: 4,000,000,000 squared still fits in 64
    // bits, four times that does not.
    if (w == 0 || h == 0 || frame.pixels.size() / 4 < w * h) {
        return {};
    }
    auto const* px = reinterpret_cast<std::uint8_t const*>(frame.pixels.data());
    std::string out;
    out.reserve(grid_rows * grid_columns);
    for (std::uint64_t r = 0; r < grid_rows; ++r) {
        std::uint64_t const y0 = r * h / grid_rows;
        // At least one row per cell, so a frame smaller than the grid repeats its rows: with h = 1
        // each cell spans row 0.
        std::uint64_t const y1 = std::max(y0 + 1, (r + 1) * h / grid_rows);
        std::uint64_t const sy = std::min<std::uint64_t>(y1 - y0, 4);
        for (std::uint64_t c = 0; c < grid_columns; ++c) {
            std::uint64_t const x0 = c * w / grid_columns;
            std::uint64_t const x1 = std::max(x0 + 1, (c + 1) * w / grid_columns);
            std::uint64_t const sx = std::min<std::uint64_t>(x1 - x0, 4);
            std::uint64_t sum = 0;
            std::uint64_t n = 0;
            for (std::uint64_t y = y0; y < std::min(y1, h); y += sy) {
                for (std::uint64_t x = x0; x < std::min(x1, w); x += sx) {
                    auto const* p = px + (y * w + x) * 4;
                    // Integer weights of 3, 6 and 1 tenths; the fourth byte is ignored. Pure 255
                    // in the first byte gives 765 / 10 = 76.
                    sum += (3u * p[0] + 6u * p[1] + p[2]) / 10;
                    ++n;
                }
            }
            out.push_back(static_cast<char>(n == 0 ? 0 : std::min<std::uint64_t>(sum / n, 255)));
        }
    }
    return out;
}

bool same_screen(std::string const& a, std::string const& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Plain char may be signed, which would put 127 and 128 far apart instead of 1.
        int d = static_cast<int>(static_cast<unsigned char>(a[i])) -
                static_cast<int>(static_cast<unsigned char>(b[i]));
        if (std::abs(d) > 8) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> look(backend::Backend& backend, std::uint32_t display) {
    auto frame = backend.capture(backend::DisplayTarget{display}, false);
    if (!frame) {
        return std::nullopt;
    }
    auto s = signature(*frame);
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

std::pair<std::uint64_t, bool> wait(backend::Backend& backend, Clock const& clock,
                                    std::uint32_t display, SettleTiming const& timing,
                                    std::optional<std::string> before,
                                    std::chrono::steady_clock::time_point t0) {
    auto sleep_until = [&](std::chrono::steady_clock::time_point when) {
        auto now = clock.now();
        if (when > now) {
            clock.sleep(when - now);
        }
    };
    if (!before) {
        sleep_until(t0 + timing.min_wait);
        return {0, false};
    }
    std::string reference = std::move(*before);
    std::optional<std::chrono::steady_clock::time_point> last_change;
    for (;;) {
        // Capped at the deadline, so the last look happens at max_wait and not up to a poll later.
        sleep_until(std::min(clock.now() + timing.poll, t0 + timing.max_wait));
        auto const at = clock.now();
        auto sig = look(backend, display);
        if (!sig) {
            return {0, false};
        }
        // The reference moves only on a visible change, so a slow drift adds up against it until
        // it exceeds the tolerance.
        if (!same_screen(*sig, reference)) {
            reference = std::move(*sig);
            last_change = at;
        }
        auto const quiet = at - last_change.value_or(t0);
        auto const elapsed = at - t0;
        // Tested before the deadline, so a screen that completes its quiet span exactly at
        // max_wait still counts as settled. The time returned is that of the last change, not of
        // the return.
        if (elapsed >= timing.min_wait && quiet >= timing.quiet) {
            return {last_change ? whole_ms(*last_change - t0) : 0, true};
        }
        if (elapsed >= timing.max_wait) {
            return {whole_ms(elapsed), false};
        }
    }
}

}  // namespace norvo_computer::settle

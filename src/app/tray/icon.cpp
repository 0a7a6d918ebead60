/*
 * Draws the tray icon pixel by pixel: each pixel takes either the ring-and-core mark in one ink or
 * the status dot, and alpha carries the soft edges of both.
 */
#include "app/tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace norvo_app::tray {

namespace {

// How much of a disc covers a pixel at distance `d`, with an edge one pixel wide: radius 16 gives
// 1 up to 15, 0.3 at 15.7 and 0 from 16 on.
double coverage(double radius, double d) { return std::clamp(radius - d, 0.0, 1.0); }

double distance(std::size_t x, std::size_t y, double cx, double cy) {
    return std::hypot(static_cast<double>(x) + 0.5 - cx, static_cast<double>(y) + 0.5 - cy);
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(v)); }

// The mark: a ring around a solid core, as alpha.
double mark(std::size_t x, std::size_t y) {
    double const d = distance(x, y, 20, 20);
    return std::max(coverage(16, d) - coverage(11.5, d), coverage(5, d));
}

}  // namespace

Rgb colour(shell::Light light) {
    switch (light) {
        case shell::Light::green:
            return {52, 199, 89};
        case shell::Light::amber:
            return {255, 204, 0};
        case shell::Light::red:
            return {255, 59, 48};
        case shell::Light::grey:
            break;
    }
    return {142, 142, 147};
}

Image icon(shell::Light light, bool dark) {
    Image out{};
    std::uint8_t const ink = dark ? 255 : 0;
    Rgb const dot = colour(light);
    for (std::size_t y = 0; y < icon_side; ++y) {
        for (std::size_t x = 0; x < icon_side; ++x) {
            auto* px = &out[(y * icon_side + x) * 4];
            double const d = distance(x, y, 35, 35);
            double const outer = coverage(7.5, d);
            double const inner = coverage(6.5, d);
            if (outer > 0) {
                // Where `inner` is 0, a black rim of at most 35% alpha parts the dot from the
                // mark. Colours are divided by alpha because the image is not premultiplied, and
                // the tiny floor keeps that from dividing by zero.
                double const a = inner + (1 - inner) * 0.35 * (outer - inner);
                double const shown = std::max(a, std::ldexp(1.0, -23));
                px[0] = byte(dot.r * inner / shown);
                px[1] = byte(dot.g * inner / shown);
                px[2] = byte(dot.b * inner / shown);
                px[3] = byte(a * 255);
            } else {
                px[0] = px[1] = px[2] = ink;
                px[3] = byte(mark(x, y) * 255);
            }
        }
    }
    return out;
}

}  // namespace norvo_app::tray

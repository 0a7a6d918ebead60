/*
 * Checks the tray icon's raw RGBA pixels at chosen points rather than against a stored picture.
 * One test reads the status dot in both menu bar modes, where it must look the same; the other
 * compares the light and dark icons outside the dot, where the ink flips and the alpha must not.
 */
#include "app/tray/icon.hpp"

#include <gtest/gtest.h>

namespace norvo_app::tray {
namespace {

using shell::Light;

// Rows follow one another at four bytes a pixel, so (1, 0) starts at byte 4.
std::array<int, 4> pixel(Image const& image, std::size_t x, std::size_t y) {
    auto const* p = &image[(y * icon_side + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, DotPixels) {
    struct Case {
        Light light;
        std::size_t x, y;
        std::array<int, 4> want;
    };

    std::vector<Case> cases{
        {Light::green, 35, 35, {52, 199, 89, 255}},  // the solid core
        {Light::green, 40, 35, {52, 199, 89, 249}},  // the core's soft edge
        {Light::green, 41, 35, {0, 0, 0, 88}},       // the rim: 35 % black
        {Light::green, 35, 28, {0, 0, 0, 88}},
        {Light::green, 29, 30, {0, 0, 0, 35}},  // the rim's outer edge
        {Light::amber, 35, 35, {255, 204, 0, 255}},
        {Light::red, 40, 35, {255, 59, 48, 249}},
        {Light::grey, 35, 35, {142, 142, 147, 255}},
    };
    for (bool dark : {false, true}) {
        for (auto const& c : cases) {
            EXPECT_EQ(pixel(icon(c.light, dark), c.x, c.y), c.want)
                << c.x << "," << c.y << " dark " << dark;
        }
    }
}

TEST(Icon, TheMarkTakesTheMenuBarsInkAndKeepsItsAlpha) {
    auto const light = icon(Light::grey, false);
    auto const dark = icon(Light::grey, true);
    EXPECT_EQ(light.size(), 7744u);
    EXPECT_EQ(pixel(light, 20, 20), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(dark, 20, 20), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(light, 0, 43)[3], 0);
    for (std::size_t i = 0; i < light.size(); i += 4) {
        std::size_t const x = (i / 4) % icon_side, y = (i / 4) / icon_side;
        // Distances run from pixel centres to the dot's centre at (35, 35). Inside 7.5 the rim
        // stays black in both modes, so the ink rule holds only outside.
        bool const in_dot =
            (x + 0.5 - 35) * (x + 0.5 - 35) + (y + 0.5 - 35) * (y + 0.5 - 35) < 7.5 * 7.5;
        if (!in_dot) {
            ASSERT_EQ(light[i + 3], dark[i + 3]) << x << "," << y;
            ASSERT_EQ(light[i], 0);
            ASSERT_EQ(dark[i], 255);
        }
    }
}

}  // namespace
}  // namespace norvo_app::tray

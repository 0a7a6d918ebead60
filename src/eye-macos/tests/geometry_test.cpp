#include "eye-macos/geometry.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

namespace geometry = norvo_eye_macos::geometry;
namespace tc = norvo_tools::computer;

TEST(Geometry, RoundsHalvesAwayFromZeroAndSaturates) {
    EXPECT_EQ(geometry::round_i32(2.5), 3);
    EXPECT_EQ(geometry::round_i32(-2.5), -3);
    EXPECT_EQ(geometry::round_i32(-2.4), -2);
    EXPECT_EQ(geometry::round_i32(1e12), INT32_MAX);
    EXPECT_EQ(geometry::round_i32(-1e12), INT32_MIN);
    EXPECT_EQ(geometry::round_i32(std::nan("")), 0);
    EXPECT_EQ(geometry::round_u32(-3), 0u);
    EXPECT_EQ(geometry::round_u32(std::numeric_limits<double>::infinity()), UINT32_MAX);
    EXPECT_EQ(geometry::pixel_length(1440, 2.0), 2880u);
    EXPECT_EQ(geometry::pixel_length(0.4, 1.0), 1u);
}

std::vector<tc::DisplayInfo> two_displays() {
    return {tc::DisplayInfo{.id = 7, .width = 1920, .height = 1080, .primary = true},
            tc::DisplayInfo{.id = 9, .width = 1280, .height = 1024, .scale = 2.0, .x = 1920}};
}

TEST(Geometry, TheDisplayHoldingTheCentreInAHalfOpenBox) {
    auto d = two_displays();
    EXPECT_EQ(geometry::display_holding(d, 1900, 0, 20, 10)->id, 7u);  // centre x 1910
    EXPECT_EQ(geometry::display_holding(d, 1910, 0, 20, 10)->id, 9u);  // centre x exactly 1920
    EXPECT_EQ(geometry::display_holding(d, 0, 0, 100, 100)->id, 7u);
    EXPECT_EQ(geometry::display_holding(d, 5000, 0, 10, 10), nullptr);
    EXPECT_EQ(geometry::display_holding({}, 0, 0, 10, 10), nullptr);
}

TEST(Geometry, APointIsOnADisplayOnlyInsideItsHalfOpenBox) {
    struct Case {
        double x;
        double y;
        bool on;
    };

    auto d = two_displays();
    for (auto c : {Case{0, 0, true}, Case{1919.5, 1079.5, true}, Case{1920, 1023, true},
                   Case{3199, 0, true}, Case{3200, 0, false}, Case{1919, 1080, false},
                   Case{2000, 1030, false}, Case{-1, 5, false}, Case{66036, 65836, false},
                   Case{1e12, 1e12, false}, Case{std::nan(""), 0, false}}) {
        EXPECT_EQ(geometry::on_some_display(d, c.x, c.y), c.on) << c.x << "," << c.y;
    }
    EXPECT_FALSE(geometry::on_some_display({}, 0, 0));
}

TEST(Geometry, StridedRowsBecomePackedRgba) {
    // Two pixels a row, two rows, 4 spare bytes after each row.
    std::vector<std::byte> bgra;
    for (int i = 0; i < 24; ++i) {
        bgra.push_back(static_cast<std::byte>(i));
    }
    auto rgba = geometry::bgra_strided_to_rgba(bgra, 2, 2, 12);
    ASSERT_TRUE(rgba);
    std::vector<int> got;
    for (auto b : *rgba) {
        got.push_back(std::to_integer<int>(b));
    }
    EXPECT_EQ(got, (std::vector<int>{2, 1, 0, 3, 6, 5, 4, 7, 14, 13, 12, 15, 18, 17, 16, 19}));
    EXPECT_FALSE(geometry::bgra_strided_to_rgba(bgra, 2, 2, 7));   // rows shorter than pixels
    EXPECT_FALSE(geometry::bgra_strided_to_rgba(bgra, 2, 3, 12));  // more rows than bytes
    EXPECT_TRUE(geometry::bgra_strided_to_rgba(bgra, 2, 2, 16));   // last row needs only 8
    EXPECT_FALSE(geometry::bgra_strided_to_rgba(bgra, 1ull << 62, 1, 1ull << 63));
    EXPECT_FALSE(geometry::bgra_strided_to_rgba(bgra, 1, UINT64_MAX, 4));
    EXPECT_EQ(geometry::bgra_strided_to_rgba(bgra, 0, 5, 0)->size(), 0u);
}

TEST(Geometry, WindowListKeepsNormalWindowsAndFocusesOne) {
    std::vector<geometry::RawWindow> raw = {
        {.number = 1,
         .pid = 10,
         .owner = "panel",
         .normal = false,
         .w = 50,
         .h = 50,
         .on_screen = true},
        {.number = 2, .pid = 20, .owner = "edit", .w = 100, .h = 0.5, .on_screen = true},
        {.number = 3, .pid = 20, .owner = "edit", .name = "hidden", .w = 10, .h = 10},
        {.number = 4,
         .pid = 20,
         .owner = "edit",
         .x = 2000.4,
         .y = -0.5,
         .w = 99.5,
         .h = 10,
         .on_screen = true},
        {.number = 5, .pid = 20, .owner = "edit", .x = 9000, .w = 10, .h = 10, .on_screen = true},
    };
    auto w = geometry::list_windows(raw, two_displays(), 20);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].id, 3u);
    EXPECT_FALSE(w[0].focused);  // off screen
    EXPECT_EQ(w[0].display, 7u);
    EXPECT_EQ(w[1].id, 4u);
    EXPECT_TRUE(w[1].focused);
    EXPECT_EQ(w[1].x, 2000);
    EXPECT_EQ(w[1].y, -1);
    EXPECT_EQ(w[1].w, 100u);
    EXPECT_EQ(w[1].display, 9u);
    EXPECT_FALSE(w[2].focused);
    EXPECT_EQ(w[2].display, std::nullopt);
    EXPECT_EQ(w[2].consent, "ask");
    for (auto const& x : geometry::list_windows(raw, two_displays(), std::nullopt)) {
        EXPECT_FALSE(x.focused);
    }
}

}  // namespace

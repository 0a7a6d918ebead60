/*
 * Checks cropping, shrinking and PNG encoding of captured frames against results worked out
 * separately. Encoded images are decoded with libpng and their chunk names are read from the raw
 * bytes, so the encoder is not judged by its own report alone. Shrinks are compared with a slow
 * double-precision version of the filter, allowing a difference of one per channel. Test frames
 * come from a fixed formula or a single value, so the expected pixels are known.
 */
#include "computer/imaging.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <png.h>

#include "base/std_base64.hpp"

namespace norvo_computer::imaging {
namespace {

using norvo_tools::ErrorCode;

// Builds tightly packed rows of four bytes per pixel, with a different pattern in each colour so
// that mixed-up channels or axes are noticed. Pixel (10, 5), for example, gets 10 * 7 + 5 * 3 =
// 85, then 10 ^ 5 = 15, then 0 because 10 / 5 is even.
backend::CaptureFrame frame_of(std::uint32_t w, std::uint32_t h) {
    backend::CaptureFrame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = f.pixels.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::byte>((x * 7 + y * 3) & 0xff);
            p[1] = static_cast<std::byte>((x ^ y) & 0xff);
            // Stripes five pixels wide jump between 0 and 255. Such edges make the cubic filter
            // overshoot, which exercises the clamping in the shrink test.
            p[2] = static_cast<std::byte>(((x / 5) % 2) * 255);
            p[3] = std::byte{0x5a};
        }
    }
    return f;
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<std::string> chunks;
};

// Walks the chunks from byte 8, just past the PNG signature, and then lets libpng decode the same
// bytes. If libpng fails, the test is marked failed and whatever was filled in so far is returned.
Decoded decode(std::vector<std::byte> const& png) {
    Decoded d;
    // The chunk types in order, straight from the bytes.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        std::uint32_t len = 0;
        for (int k = 0; k < 4; ++k) {
            // Chunk lengths are stored with the highest byte first.
            len = (len << 8) | static_cast<std::uint8_t>(png[at + k]);
        }
        d.chunks.emplace_back(reinterpret_cast<char const*>(png.data() + at + 4), 4);
        // Besides its data, a chunk has 4 bytes of length, 4 of type and 4 of checksum, and the
        // length counts only the data.
        at += 12 + len;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        ADD_FAILURE() << "libpng: " << image.message;
        return d;
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: three bytes per
    // pixel here.
    image.format = PNG_FORMAT_RGB;
    d.width = image.width;
    d.height = image.height;
    d.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng: " << image.message;
    }
    return d;
}

TEST(Imaging, AnUnshrunkPngHoldsOnlyItsThreeChunksAndTheFramesRgb) {
    auto f = frame_of(37, 23);
    // The edge limit of 1000 exceeds both sides, so no filter runs and the pixels must come
    // through exactly.
    auto e = encode(f, std::nullopt, 1000);
    ASSERT_TRUE(e) << e.error().message;
    auto d = decode(e->png);
    EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    ASSERT_EQ(d.width, 37u);
    ASSERT_EQ(d.height, 23u);
    for (std::size_t i = 0; i < std::size_t{37} * 23; ++i) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(d.rgb[i * 3 + c], static_cast<std::uint8_t>(f.pixels[i * 4 + c])) << i;
        }
    }
}

TEST(Imaging, ACropKeepsItsRectangle) {
    auto f = frame_of(50, 40);
    auto e = encode(f, Crop{10, 5, 8, 6}, 100);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->source_width, 8u);
    auto d = decode(e->png);
    ASSERT_EQ(d.width, 8u);
    // The crop starts at column 10 of row 5, so its first pixel lies at byte (5 * 50 + 10) * 4 =
    // 1040 of the frame.
    auto const first = static_cast<std::uint8_t>(f.pixels[(5 * 50 + 10) * 4]);
    EXPECT_EQ(d.rgb[0], first);
}

TEST(Imaging, TargetSizesFollowTheLongerSide) {
    struct Case {
        std::uint32_t w, h, edge, nw, nh;
    };

    // The longer side is brought down to the edge and the other follows: 1600 * 1280 / 2560 = 800.
    // For 1x3000 at 32 the short side would come to about 0.01 and is held at 1, and a frame that
    // already fits keeps its size.
    for (auto c : {Case{2560, 1600, 1280, 1280, 800}, Case{2560, 1600, 2000, 2000, 1250},
                   Case{1, 3000, 32, 1, 32}, Case{1280, 720, 1280, 1280, 720},
                   Case{3840, 2160, 1280, 1280, 720}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.edge);
        EXPECT_EQ(target_size(c.w, c.h, c.edge), std::pair(c.nw, c.nh));
    }
}

TEST(Imaging, BadFramesAndRegionsAreRefused) {
    auto f = frame_of(20, 10);
    auto short_frame = f;
    short_frame.pixels.pop_back();
    auto e = encode(short_frame, std::nullopt, 100);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, ErrorCode::failed);
    EXPECT_EQ(e.error().message, "the backend returned a frame of the wrong size");

    // In turn: no width, a right end of 21 in a width of 20, a bottom end of 11 in a height of 10,
    // and an x whose sum with the width wraps to 1 in 32 bits. The last would pass a bounds check
    // done in 32-bit arithmetic.
    for (auto crop :
         {Crop{0, 0, 0, 5}, Crop{15, 0, 6, 5}, Crop{0, 9, 1, 2}, Crop{4'294'967'295u, 0, 2, 1}}) {
        auto r = encode(f, crop, 100);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::bad_args);
        EXPECT_EQ(r.error().message, "the region is empty or outside the screen");
    }
}

// The same filter in double precision, without rounding between the passes.
std::vector<double> reference(std::vector<std::uint8_t> const& rgb, std::uint32_t w,
                              std::uint32_t h, std::uint32_t nw, std::uint32_t nh) {
    // A cubic with a reach of two samples: 1 at distance 0, 0 at distances 1 and 2, and negative
    // in between, such as -0.0625 at 1.5.
    auto kernel = [](double x) {
        x = std::fabs(x);
        if (x < 1)
            return (1.5 * x - 2.5) * x * x + 1;
        if (x < 2)
            return ((-0.5 * x + 2.5) * x - 4) * x + 2;
        return 0.0;
    };
    // Resamples one axis from n to nn samples and leaves the other alone; across selects rows or
    // columns through the index arithmetic.
    auto pass = [&](std::vector<double> const& in, std::uint32_t n, std::uint32_t nn,
                    std::uint32_t other, bool across) {
        std::vector<double> out(std::size_t{nn} * other * 3);
        double scale = static_cast<double>(n) / nn;
        for (std::uint32_t j = 0; j < nn; ++j) {
            // Maps the middle of an output pixel back to the input. Going from 64 to 16, the scale
            // is 4 and pixel 0 is centred at 1.5, so its taps run from -6 to 9 and those below 0
            // are dropped.
            double center = (j + 0.5) * scale - 0.5;
            std::vector<std::pair<std::uint32_t, double>> taps;
            double sum = 0;
            for (long i = std::lround(std::ceil(center - 2 * scale));
                 i <= std::lround(std::floor(center + 2 * scale)); ++i) {
                if (i < 0 || i >= static_cast<long>(n))
                    continue;
                double wt = nn == n ? (i == j ? 1.0 : 0.0) : kernel((i - center) / scale);
                taps.emplace_back(static_cast<std::uint32_t>(i), wt);
                sum += wt;
            }
            for (std::uint32_t o = 0; o < other; ++o) {
                for (int c = 0; c < 3; ++c) {
                    double acc = 0;
                    for (auto [i, wt] : taps) {
                        std::size_t at =
                            across ? (std::size_t{o} * n + i) : (std::size_t{i} * other + o);
                        // Dividing by the sum makes up for taps lost at the borders, so an even
                        // area keeps its value there.
                        acc += wt / sum * in[at * 3 + c];
                    }
                    std::size_t to =
                        across ? (std::size_t{o} * nn + j) : (std::size_t{j} * other + o);
                    out[to * 3 + c] = acc;
                }
            }
        }
        return out;
    };
    std::vector<double> in(rgb.begin(), rgb.end());
    // Rows come first, so the second pass already works on nw columns. The intermediate values
    // stay unrounded and unclamped.
    auto mid = pass(in, w, nw, h, true);
    return pass(mid, h, nh, nw, false);
}

TEST(Imaging, ShrinksStayWithinOneOfADoublePrecisionEvaluation) {
    struct Case {
        std::uint32_t w, h, nw, nh;
    };

    for (auto c : {Case{64, 48, 16, 12}, Case{100, 7, 33, 7}, Case{9, 300, 9, 40},
                   Case{257, 129, 100, 50}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.nw << "x" << c.nh);
        auto f = frame_of(c.w, c.h);
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i < f.pixels.size(); ++i) {
            if (i % 4 != 3)
                rgb.push_back(static_cast<std::uint8_t>(f.pixels[i]));
        }
        auto got = shrink_rgb(rgb, c.w, c.h, c.nw, c.nh);
        auto want = reference(rgb, c.w, c.h, c.nw, c.nh);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The negative weights can push the reference below 0 or above 255, which a byte
            // cannot hold.
            double expected = std::clamp(want[i], 0.0, 255.0);
            ASSERT_NEAR(got[i], expected, 1.0) << "at " << i;
        }
    }
}

TEST(Imaging, ALongThinRegionShrinksWithoutAFullTapTable) {
    backend::CaptureFrame f;
    f.width = 200'000;
    f.height = 1;
    // The scale is 200000 / 16 = 12500, so a single output pixel can draw on about 50000 input
    // samples. With every input at 200, correctly normalised weights must give exactly 200 again.
    f.pixels.assign(std::size_t{200'000} * 4, std::byte{200});
    auto e = encode(f, std::nullopt, 16);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->width, 16u);
    EXPECT_EQ(e->height, 1u);
    auto d = decode(e->png);
    for (auto v : d.rgb) {
        ASSERT_EQ(v, 200);
    }
}

TEST(Imaging, TheImageRecordCarriesStandardBase64WithPadding) {
    Encoded e{{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}, 3, 2, 3, 2};
    auto image = e.image();
    EXPECT_EQ(image.format, "png");
    EXPECT_EQ(image.width, 3u);
    // The first three bytes fill one group, "AQID"; the single byte left over needs two characters
    // and two padding signs.
    EXPECT_EQ(image.data, "AQIDBA==");
}

}  // namespace
}  // namespace norvo_computer::imaging

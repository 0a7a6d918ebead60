// One screenshot as the tools take it: the fake desktop helper serves a screen-like 3840 × 2160
// frame over its socket, the client captures it and the imaging shrinks it to 1280 × 720 and
// writes the PNG. Beside it, in the same run, ImageMagick does the same shrink and PNG from the
// raw pixels on disk. Prints both medians and their ratio (goal: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/table_row.hpp"
#include "base/testing/temp_dir.hpp"
#include "computer/helper_client.hpp"
#include "computer/imaging.hpp"
#include "computer/tests/support/fake_helper.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = norvo_computer::helper::proto;

// Draws one synthetic frame in memory and uses it for both sides, so they shrink identical pixels.
// The fake helper is loaded with one reply per run before the client is used, and each timed run
// takes one capture and encodes it. The peer part comes last and is optional: without a working
// peer the bench still prints its own median and exits with 0.
constexpr std::uint32_t width = 3840;
constexpr std::uint32_t height = 2160;
constexpr int runs = 7;

// Window-like panels over a gradient, with rows of small dark marks standing in for text.
std::vector<std::byte> screen_like() {
    // Widened to size_t before multiplying; the frame takes 3840 * 2160 * 4 = 33,177,600 bytes.
    std::vector<std::byte> px(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = px.data() + (std::size_t{y} * width + x) * 4;
            // The screen is cut into 6 by 4 blocks of 640 x 540, and those whose column plus row
            // divides by 3 show the gradient. Block (0, 0) is gradient, (1, 0) is a panel.
            bool panel = (x / 640 + y / 540) % 3 != 0;
            // Marks fill the upper 12 of each 24 lines. As 7 and 11 share no factor, 5 of any 11
            // neighbouring pixels in a row are dark, and the pattern shifts with each text row. At
            // x = 640, y = 0, 4480 % 11 is 3, so it is dark; at x = 641 the rest is 10, so it is
            // not.
            bool mark = panel && (y % 24) < 12 && ((x * 7 + y / 24 * 13) % 11) < 5;
            // Multiplying before dividing keeps the slope in integers: red runs from 40 to 119 and
            // green from 60 to 159, both within a byte.
            std::uint8_t r = panel ? 240 : static_cast<std::uint8_t>(40 + y * 80 / height);
            std::uint8_t g = panel ? 240 : static_cast<std::uint8_t>(60 + x * 100 / width);
            std::uint8_t b = panel ? 236 : 150;
            if (mark) {
                r = g = b = 30;
            }
            p[0] = std::byte{r};
            p[1] = std::byte{g};
            p[2] = std::byte{b};
            p[3] = std::byte{255};
        }
    }
    return px;
}

// Sorts its own copy, so the caller's timings stay as they are. `v` must not be empty; with 7
// values the one at index 3 is taken.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    norvo_base::testing::TempDir dir;
    auto const pixels = screen_like();
    norvo_computer::testing::FakeHelper helper(dir / "helper.sock");
    // The same `runs` counts the replies here and the captures below; change them together.
    for (int i = 0; i < runs; ++i) {
        helper.push(norvo_computer::testing::Step::reply(
            proto::Reply{proto::reply::Frame{{width, height, 1, 1.0, 0, 0}}}, pixels));
    }
    norvo_computer::helper::HelperClient client({.path = (dir / "helper.sock").string()});

    std::vector<double> ours;
    std::size_t png_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        // Covers both the transfer over the socket and the encoding; drawing the frame and queuing
        // the replies are outside it.
        auto t0 = Clock::now();
        auto frame = client.capture(norvo_computer::backend::DisplayTarget{1}, false);
        if (!frame) {
            std::fprintf(stderr, "capture failed: %s\n", frame.error().message.c_str());
            return 1;
        }
        // A width of 1280 is a third of 3840, which takes the height from 2160 to 720, the size
        // the peer is told to make.
        auto encoded = norvo_computer::imaging::encode(*frame, std::nullopt, 1280);
        if (!encoded) {
            std::fprintf(stderr, "encode failed: %s\n", encoded.error().message.c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        png_bytes = encoded->png.size();
    }
    std::printf("capture+encode 3840x2160 -> 1280x720: median %.1f ms (%zu PNG bytes)\n",
                median_ms(ours), png_bytes);

    char const* peer_env = std::getenv("NORVO_CONVERT");
    std::string const peer = peer_env != nullptr ? peer_env : "/usr/bin/convert";
    if (!std::filesystem::exists(peer)) {
        std::printf("peer %s not found: no ratio\n", peer.c_str());
        return 0;
    }
    auto const raw = dir / "f.rgba";
    // The temporary stream closes at the end of this statement, so all the pixels are written out
    // before the peer reads the file, and writing them is not timed.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<char const*>(pixels.data()),
               static_cast<std::streamsize>(pixels.size()));
    // Raw pixels carry no header, so size and depth must be given and must match the frame drawn
    // above.
    std::string const command = "'" + peer + "' -size 3840x2160 -depth 8 rgba:'" + raw.string() +
                                "' -alpha off -filter Catrom -resize 1280x720 -strip -define "
                                "png:compression-level=1 png24:'" +
                                (dir / "o.png").string() + "'";
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
        // This span includes starting the shell and the peer, and reading the raw file.
        auto t0 = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::printf("peer failed: no ratio\n");
            return 0;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("convert (same shrink and PNG):     median %.1f ms\n", median_ms(theirs));
    std::printf("ratio ours / convert: %.2f (goal <= 1.5)\n", median_ms(ours) / median_ms(theirs));
    norvo_bench::table_row("screenshot 3840x2160 shrunk to 1280x720 PNG",
                           norvo_bench::figure("%.1f ms", median_ms(ours)),
                           norvo_bench::figure("%.1f ms convert", median_ms(theirs)),
                           median_ms(ours) / median_ms(theirs), "at most 1.5x",
                           median_ms(ours) / median_ms(theirs) <= 1.5);
    return 0;
}

#include "computer/imaging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <zlib.h>

#include "base/std_base64.hpp"

namespace norvo_computer::imaging {

using backend::Outcome;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr int weight_bits = 14;
constexpr int between_bits = 6;  // fraction bits kept between the two passes

double catmull_rom(double x) {
    x = std::fabs(x);
    if (x < 1.0) {
        return (1.5 * x - 2.5) * x * x + 1.0;
    }
    if (x < 2.0) {
        return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    }
    return 0.0;
}

// The taps of one output sample: the first source index and fixed-point weights summing to
// 1 << weight_bits. Only indices inside [0, src) are kept.
struct Taps {
    std::uint32_t first = 0;
    std::vector<std::int32_t> weights;
};

void taps_for(std::uint32_t j, std::uint32_t src, std::uint32_t dst, Taps& out,
              std::vector<double>& scratch) {
    double const scale = static_cast<double>(src) / dst;
    double const support = 2.0 * scale;
    double const center = (j + 0.5) * scale - 0.5;
    double lo = std::max(0.0, std::ceil(center - support));
    double hi = std::min(static_cast<double>(src) - 1, std::floor(center + support));
    auto first = static_cast<std::uint32_t>(lo);
    auto last = static_cast<std::uint32_t>(std::max(lo, hi));
    scratch.clear();
    double sum = 0;
    for (std::uint32_t i = first; i <= last; ++i) {
        double w = catmull_rom((i - center) / scale);
        scratch.push_back(w);
        sum += w;
    }
    out.first = first;
    out.weights.resize(scratch.size());
    if (sum == 0) {
        // Cannot happen for a shrink (the centre tap always weighs), but keep the sample
        // defined: the nearest pixel.
        std::fill(out.weights.begin(), out.weights.end(), 0);
        out.weights[0] = 1 << weight_bits;
        return;
    }
    std::int32_t total = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < scratch.size(); ++k) {
        out.weights[k] =
            static_cast<std::int32_t>(std::lround(scratch[k] / sum * (1 << weight_bits)));
        total += out.weights[k];
        if (scratch[k] > scratch[biggest]) {
            biggest = k;
        }
    }
    out.weights[biggest] += (1 << weight_bits) - total;
}

std::int16_t to_between(std::int64_t acc) {
    constexpr int shift = weight_bits - between_bits;
    std::int64_t v = (acc + (std::int64_t{1} << (shift - 1))) >> shift;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
}

std::uint8_t to_byte(std::int64_t acc) {
    constexpr int shift = weight_bits + between_bits;
    std::int64_t v = (acc + (std::int64_t{1} << (shift - 1))) >> shift;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// Horizontal pass: w × h bytes to nw × h values with between_bits of fraction.
std::vector<std::int16_t> horizontal(std::span<std::uint8_t const> rgb, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t nw) {
    std::vector<std::int16_t> out(std::size_t{nw} * h * 3);
    if (nw == w) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int16_t>(rgb[i] << between_bits);
        }
        return out;
    }
    std::vector<double> scratch;
    auto apply = [&](Taps const& t, std::uint32_t j, std::uint32_t row) {
        std::uint8_t const* src = rgb.data() + (std::size_t{row} * w + t.first) * 3;
        std::int64_t r = 0, g = 0, b = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            std::int32_t wk = t.weights[k];
            r += wk * src[k * 3];
            g += wk * src[k * 3 + 1];
            b += wk * src[k * 3 + 2];
        }
        std::int16_t* dst = out.data() + (std::size_t{row} * nw + j) * 3;
        dst[0] = to_between(r);
        dst[1] = to_between(g);
        dst[2] = to_between(b);
    };
    // A table of every column's taps is kept only while it holds no more entries than the
    // region has pixels; past that (a very long, thin region) each column's taps are made once
    // and applied to every row before the next column's.
    std::uint64_t const per_column = static_cast<std::uint64_t>(4.0 * w / nw) + 2;
    if (per_column * nw <= std::uint64_t{w} * h) {
        std::vector<Taps> table(nw);
        for (std::uint32_t j = 0; j < nw; ++j) {
            taps_for(j, w, nw, table[j], scratch);
        }
        for (std::uint32_t row = 0; row < h; ++row) {
            for (std::uint32_t j = 0; j < nw; ++j) {
                apply(table[j], j, row);
            }
        }
    } else {
        Taps t;
        for (std::uint32_t j = 0; j < nw; ++j) {
            taps_for(j, w, nw, t, scratch);
            for (std::uint32_t row = 0; row < h; ++row) {
                apply(t, j, row);
            }
        }
    }
    return out;
}

// Vertical pass: nw × h values to nw × nh bytes; each output row's taps are made when needed.
std::vector<std::uint8_t> vertical(std::vector<std::int16_t> const& mid, std::uint32_t nw,
                                   std::uint32_t h, std::uint32_t nh) {
    std::size_t const stride = std::size_t{nw} * 3;
    std::vector<std::uint8_t> out(stride * nh);
    if (nh == h) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = to_byte(std::int64_t{mid[i]} << weight_bits);
        }
        return out;
    }
    std::vector<double> scratch;
    std::vector<std::int64_t> acc(stride);
    Taps t;
    for (std::uint32_t i = 0; i < nh; ++i) {
        taps_for(i, h, nh, t, scratch);
        std::fill(acc.begin(), acc.end(), 0);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            std::int16_t const* row = mid.data() + (t.first + k) * stride;
            std::int64_t const wk = t.weights[k];
            for (std::size_t x = 0; x < stride; ++x) {
                acc[x] += wk * row[x];
            }
        }
        std::uint8_t* dst = out.data() + i * stride;
        for (std::size_t x = 0; x < stride; ++x) {
            dst[x] = to_byte(acc[x]);
        }
    }
    return out;
}

void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::byte>(v >> shift));
    }
}

void put_bytes(std::vector<std::byte>& out, std::string_view s) {
    for (char c : s) {
        out.push_back(static_cast<std::byte>(c));
    }
}

// Closes a chunk whose length field starts at `at`: fills in the length, appends the CRC of the
// type and the data.
void close_chunk(std::vector<std::byte>& out, std::size_t at) {
    auto const data_len = static_cast<std::uint32_t>(out.size() - at - 8);
    for (int k = 0; k < 4; ++k) {
        out[at + k] = static_cast<std::byte>(data_len >> (24 - 8 * k));
    }
    uLong crc = crc32(0, reinterpret_cast<Bytef const*>(out.data() + at + 4), data_len + 4);
    put_u32(out, static_cast<std::uint32_t>(crc));
}

std::size_t open_chunk(std::vector<std::byte>& out, std::string_view type) {
    std::size_t at = out.size();
    put_u32(out, 0);
    put_bytes(out, type);
    return at;
}

std::uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<std::uint8_t>(a);
    }
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Filters one row with each of Up, Sub, Average and Paeth in turn and keeps the first whose
// bytes, read as signed, have the smallest sum of magnitudes; a sum of 0 ends the search.
void filter_row(std::uint8_t const* row, std::uint8_t const* prior, std::size_t n,
                std::vector<std::uint8_t>& best, std::vector<std::uint8_t>& trial) {
    constexpr std::size_t bpp = 3;
    constexpr std::uint8_t order[] = {2, 1, 3, 4};  // Up, Sub, Average, Paeth
    std::uint64_t best_sum = std::numeric_limits<std::uint64_t>::max();
    for (std::uint8_t type : order) {
        trial[0] = type;
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int a = i >= bpp ? row[i - bpp] : 0;
            int b = prior[i];
            int c = i >= bpp ? prior[i - bpp] : 0;
            int predicted = 0;
            switch (type) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                default:
                    predicted = paeth(a, b, c);
                    break;
            }
            auto v = static_cast<std::uint8_t>(row[i] - predicted);
            trial[i + 1] = v;
            sum +=
                static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
        }
        if (sum < best_sum) {
            best_sum = sum;
            std::swap(best, trial);
        }
        if (sum == 0) {
            break;
        }
    }
}

}  // namespace

tc::Image Encoded::image() const {
    std::string_view bytes(reinterpret_cast<char const*>(png.data()), png.size());
    return tc::Image{"png", width, height, norvo_base::std_b64(bytes)};
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h,
                                                    std::uint32_t max_edge) {
    std::uint32_t const longer = std::max(w, h);
    if (longer <= max_edge) {
        return {w, h};
    }
    double const ratio = static_cast<double>(max_edge) / longer;
    auto side = [&](std::uint32_t s) {
        double v = std::round(s * ratio);
        return static_cast<std::uint32_t>(std::clamp(v, 1.0, static_cast<double>(s)));
    };
    return {side(w), side(h)};
}

std::vector<std::uint8_t> shrink_rgb(std::span<std::uint8_t const> rgb, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t nw, std::uint32_t nh) {
    auto mid = horizontal(rgb, w, h, nw);
    return vertical(mid, nw, h, nh);
}

Outcome<std::vector<std::byte>> png_rgb(std::uint32_t width, std::uint32_t height,
                                        std::span<std::uint8_t const> rgb) {
    std::uint64_t const stride = std::uint64_t{width} * 3;
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu ||
        stride * height != rgb.size()) {
        return std::unexpected(ToolError{ErrorCode::failed, "png: the image size is invalid"});
    }
    std::vector<std::byte> out;
    out.reserve(rgb.size() / 4 + 128);
    constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    put_bytes(out, signature);
    auto ihdr = open_chunk(out, "IHDR");
    put_u32(out, width);
    put_u32(out, height);
    for (std::uint8_t b : {8, 2, 0, 0, 0}) {
        out.push_back(static_cast<std::byte>(b));
    }
    close_chunk(out, ihdr);

    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) {
        return std::unexpected(ToolError{ErrorCode::failed, "png: cannot start the compressor"});
    }
    auto idat = open_chunk(out, "IDAT");
    std::vector<std::uint8_t> zero(stride, 0);
    std::vector<std::uint8_t> best(stride + 1), trial(stride + 1);
    auto pump = [&](std::uint8_t const* data, std::size_t n, int flush) -> int {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        do {
            std::size_t have = out.size();
            std::size_t room = std::max<std::size_t>(64 * 1024, n / 2);
            out.resize(have + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
            z.avail_out = static_cast<uInt>(room);
            rc = deflate(&z, flush);
            out.resize(have + room - z.avail_out);
            if (rc == Z_STREAM_ERROR) {
                return rc;
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return rc;
    };
    int rc = Z_OK;
    for (std::uint32_t y = 0; y < height && rc != Z_STREAM_ERROR; ++y) {
        std::uint8_t const* row = rgb.data() + y * stride;
        std::uint8_t const* prior = y == 0 ? zero.data() : row - stride;
        filter_row(row, prior, stride, best, trial);
        rc = pump(best.data(), best.size(), Z_NO_FLUSH);
    }
    if (rc != Z_STREAM_ERROR) {
        rc = pump(nullptr, 0, Z_FINISH);
    }
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        return std::unexpected(ToolError{ErrorCode::failed, "png: the compressor failed"});
    }
    close_chunk(out, idat);
    close_chunk(out, open_chunk(out, "IEND"));
    return out;
}

Outcome<Encoded> encode(backend::CaptureFrame const& frame, std::optional<Crop> crop,
                        std::uint32_t max_edge) {
    std::uint64_t const pixels = std::uint64_t{frame.width} * frame.height;
    if (frame.width == 0 || frame.height == 0 || pixels * 4 != frame.pixels.size()) {
        return std::unexpected(
            ToolError{ErrorCode::failed, "the backend returned a frame of the wrong size"});
    }
    Crop const r = crop.value_or(Crop{0, 0, frame.width, frame.height});
    if (r.w == 0 || r.h == 0 || std::uint64_t{r.x} + r.w > frame.width ||
        std::uint64_t{r.y} + r.h > frame.height) {
        return std::unexpected(ToolError::bad_args("the region is empty or outside the screen"));
    }
    std::vector<std::uint8_t> rgb(std::size_t{r.w} * r.h * 3);
    auto const* src = reinterpret_cast<std::uint8_t const*>(frame.pixels.data());
    for (std::uint32_t y = 0; y < r.h; ++y) {
        std::uint8_t const* in = src + ((std::size_t{r.y} + y) * frame.width + r.x) * 4;
        std::uint8_t* out = rgb.data() + std::size_t{y} * r.w * 3;
        for (std::uint32_t x = 0; x < r.w; ++x) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            in += 4;
            out += 3;
        }
    }
    auto [nw, nh] = target_size(r.w, r.h, max_edge);
    if (nw != r.w || nh != r.h) {
        rgb = shrink_rgb(rgb, r.w, r.h, nw, nh);
    }
    auto png = png_rgb(nw, nh, rgb);
    if (!png) {
        return std::unexpected(std::move(png).error());
    }
    return Encoded{std::move(*png), nw, nh, r.w, r.h};
}

}  // namespace norvo_computer::imaging

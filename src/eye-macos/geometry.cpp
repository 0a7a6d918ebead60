/*
 * Stateless conversions from the window system's floating-point points and raw pixel rows to the
 * integers, packed pixels and window records that leave this layer. Rounding goes through one
 * saturating template, so no input reaches an out-of-range cast. list_windows joins the pieces: it
 * filters the raw windows, rounds their boxes and looks up their display with the unrounded
 * numbers. The pixel conversion stands apart and checks its sizes before it allocates or reads.
 */
#include "eye-macos/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvo_eye_macos::geometry {

namespace {

// Casting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases
// return before the cast. 2.5 gives 3; -2.5 gives -3 as a signed type and 0 as an unsigned one.
template <class T>
T round_sat(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    auto r = std::round(v);  // halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}

// True when the product fits in 64 bits. After false, `out` holds the wrapped product and must not
// be used.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

std::int32_t round_i32(double v) { return round_sat<std::int32_t>(v); }

std::uint32_t round_u32(double v) { return round_sat<std::uint32_t>(v); }

std::uint32_t pixel_length(double points, double scale) {
    // 0.3 points at scale 1 round to 0 and are raised to 1; a negative or NaN product ends there
    // too.
    auto n = round_u32(points * scale);
    return n == 0 ? 1 : n;
}

tc::DisplayInfo const* display_holding(std::vector<tc::DisplayInfo> const& displays, double x,
                                       double y, double w, double h) {
    double cx = x + w / 2;
    double cy = y + h / 2;
    for (auto const& d : displays) {
        // With displays covering 0 to 1920 and 1920 to 3840, a centre at x 1920 belongs to the
        // second alone. The far edge is summed in double, so it cannot wrap as an integer sum
        // could. The pointer returned points into `displays` and lives no longer than its
        // elements.
        if (cx >= d.x && cx < double(d.x) + d.width && cy >= d.y && cy < double(d.y) + d.height) {
            return &d;
        }
    }
    return nullptr;
}

bool on_some_display(std::vector<tc::DisplayInfo> const& displays, double x, double y) {
    return std::any_of(displays.begin(), displays.end(), [&](tc::DisplayInfo const& d) {
        return x >= d.x && x < double(d.x) + d.width && y >= d.y && y < double(d.y) + d.height;
    });
}

std::optional<std::vector<std::byte>> bgra_strided_to_rgba(std::span<std::byte const> bytes,
                                                           std::uint64_t width,
                                                           std::uint64_t height,
                                                           std::uint64_t stride) {
    std::uint64_t row = 0;
    std::uint64_t total = 0;
    // The order matters: the first mul fills `row` before the stride is compared with it. A stride
    // above the row length is padding and is accepted.
    if (!mul(width, 4, row) || stride < row || !mul(row, height, total) ||
        total > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    // The last row needs no padding after it: 3 by 2 pixels at stride 16 need 16 + 12 = 28 bytes,
    // not 32. `last + row < last` catches a wrapped sum, and the height test keeps `height - 1`
    // from wrapping at zero.
    if (height > 0) {
        std::uint64_t last = 0;
        if (!mul(height - 1, stride, last) || last + row < last || last + row > bytes.size()) {
            return std::nullopt;
        }
    }
    std::vector<std::byte> out(static_cast<std::size_t>(total));
    auto* to = out.data();
    for (std::uint64_t r = 0; r < height; ++r) {
        auto const* from = bytes.data() + r * stride;
        for (std::uint64_t p = 0; p < width; ++p, from += 4, to += 4) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    }
    return out;
}

std::vector<tc::WindowInfo> list_windows(std::vector<RawWindow> const& raw,
                                         std::vector<tc::DisplayInfo> const& displays,
                                         std::optional<std::int32_t> frontmost_pid) {
    std::vector<tc::WindowInfo> out;
    bool focus_given = false;
    for (auto const& r : raw) {
        // Written as a negated >= so that a NaN size is dropped as well; `r.w < 1` would let it
        // through.
        if (!r.normal || !(r.w >= 1) || !(r.h >= 1)) {
            continue;
        }
        tc::WindowInfo w;
        w.id = r.number;
        w.app = r.owner;
        w.title = r.name;
        w.x = round_i32(r.x);
        w.y = round_i32(r.y);
        w.w = round_u32(r.w);
        w.h = round_u32(r.h);
        if (auto const* d = display_holding(displays, r.x, r.y, r.w, r.h)) {
            w.display = d->id;
        }
        w.on_screen = r.on_screen;
        // The test of frontmost_pid itself is needed because two empty optionals compare equal:
        // without it, a window with no pid would take the focus when no frontmost process is
        // known.
        if (!focus_given && frontmost_pid && r.on_screen && r.pid == frontmost_pid) {
            w.focused = true;
            focus_given = true;
        }
        w.consent = "ask";
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace norvo_eye_macos::geometry

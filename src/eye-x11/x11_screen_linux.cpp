/*
 * Answers what is on an X screen through one Link: monitors, top-level windows, the front window,
 * the pointer's place and captured pixels as RGBA rows without padding. A capture turns its target
 * into an Area clipped to the screen, checks the size, reads the pixels through the Link's shared
 * memory or else a plain image request, converts them and last draws the pointer in. Windows
 * belong to other programs and can vanish between two requests, so the code clears the Link's
 * caught error before a group of requests and then either syncs to learn whether one failed or
 * clears again to drop what was caught. A new query needs the same bracket, or an old error will
 * be blamed on it.
 */
#include <algorithm>
#include <fmt/format.h>
#include <span>

#include "eye-macos/server.hpp"
#include "eye-x11/x11_screen.hpp"
#include "eye-x11/xlib.hpp"

namespace norvo_eye_x11::screen {

namespace {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

template <class... F>
Overload(F...) -> Overload<F...>;

// The 32-bit items of a property, empty when it is missing or of another format.
std::vector<unsigned long> longs(Display* dpy, Window w, Atom property, Atom type) {
    Atom got = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length is counted in 32-bit units, so at most 65536 items are read and a longer property
    // is cut there without notice. A property of another type comes back with no items, which
    // leaves the result empty.
    if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, x_false, type, &got, &format, &count,
                           &after, &data) == x_success &&
        data != nullptr) {
        if (format == 32) {
            // Xlib hands 32-bit items over as an array of C longs, 8 bytes each on 64-bit Linux,
            // so reading them through a 32-bit type would give wrong items.
            auto const* items = reinterpret_cast<unsigned long const*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

// Text of a property with 8-bit items. Nothing is returned when it is missing or of another type,
// which the caller can tell from a property that is present but empty.
std::optional<std::string> bytes(Display* dpy, Window w, Atom property, Atom type) {
    Atom got = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, x_false, type, &got, &format, &count,
                           &after, &data) == x_success &&
        data != nullptr) {
        // On a type mismatch the server still reports the real type and format but sends no data;
        // without the type check that would pass for an empty text.
        if (format == 8 && got == type) {
            out.emplace(reinterpret_cast<char const*>(data), count);
        }
        XFree(data);
    }
    return out;
}

// Prefers the UTF-8 name and falls back to the older WM_NAME, converted to UTF-8. A UTF-8 name
// that is present but empty wins too, so the fallback is not tried then.
std::string title_of(Display* dpy, Window w) {
    if (auto name = bytes(dpy, w, atom(dpy, "_NET_WM_NAME"), atom(dpy, "UTF8_STRING"))) {
        return *name;
    }
    XTextProperty property{};
    std::string out;
    if (XGetWMName(dpy, w, &property) != 0 && property.value != nullptr) {
        char** list = nullptr;
        int count = 0;
        // A positive result counts characters that could not be converted, and negative ones are
        // failures, so a title converted only in part is still used.
        if (Xutf8TextPropertyToTextList(dpy, &property, &list, &count) >= x_success &&
            list != nullptr) {
            if (count > 0 && list[0] != nullptr) {
                out = list[0];
            }
            XFreeStringList(list);
        }
        XFree(property.value);
    }
    return out;
}

std::string class_of(Display* dpy, Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(dpy, w, &hint) != 0) {
        if (hint.res_class != nullptr) {
            out = hint.res_class;
        }
        // XGetClassHint allocates both strings, so the instance name is freed too although only
        // the class is wanted.
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

// The pid is what the client wrote on its own window. The property holds an unsigned 32-bit
// number: 0 and values above 2147483647, which would turn negative in the result, count as no pid.
std::optional<std::int32_t> pid_of(Display* dpy, Window w) {
    auto pid = longs(dpy, w, atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
    if (pid.empty() || pid[0] == 0 || pid[0] > 0x7fffffff) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(pid[0]);
}

// The child of the root that holds `w`.
Window top_level(Display* dpy, Window root, Window w) {
    // Climbs one parent per round trip: for a focus window 5 inside 4 inside 3, with 3 a child of
    // the root, it returns 3. Under a window manager that wraps windows in frames this is the
    // frame, not the client's window. The limit of 64 steps ends the climb if the tree keeps
    // changing; 0 means that no answer was found.
    for (int depth = 0; depth < 64; ++depth) {
        Window r = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, w, &r, &parent, &children, &count) == 0) {
            return 0;
        }
        // Xlib allocates the list of children even though only the parent is wanted here.
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root || parent == 0) {
            return w;
        }
        w = parent;
    }
    return 0;
}

// A window that states no type counts as normal. Types are listed in the client's order of
// preference, so only the first one decides.
bool normal_type(Display* dpy, Window w) {
    auto types = longs(dpy, w, atom(dpy, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (types.empty()) {
        return true;
    }
    return types[0] == atom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL") ||
           types[0] == atom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG");
}

ToolError window_gone(std::uint64_t id) {
    return ToolError{ErrorCode::not_found, fmt::format("window {} is gone", id)};
}

ToolError not_on_screen(std::uint64_t id) {
    return ToolError{ErrorCode::not_found, fmt::format("window {} is not on screen", id)};
}

// What to read: a rectangle of a drawable, and where it lies on the screen.
struct Area {
    Drawable drawable = 0;
    Visual* visual = nullptr;
    int depth = 0;
    // The corner to read from, in the drawable's own coordinates.
    int src_x = 0;
    int src_y = 0;
    unsigned width = 0;
    unsigned height = 0;
    // The same corner in screen pixels. The pointer is placed by it, and the finished frame
    // reports it.
    int origin_x = 0;
    int origin_y = 0;
    std::uint32_t display = 0;
};

// These masks with the low byte first mean that each pixel lies in memory as blue, green, red and
// a fourth byte, the order the conversion to RGBA expects. The visual is passed separately because
// the image does not carry its class.
bool truecolor_32(XImage const* image, Visual const* visual) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff &&
           visual != nullptr && visual->c_class == TrueColor;
}

ToolError layout_refused(XImage const* image) {
    return ToolError{ErrorCode::failed,
                     fmt::format("capture failed: the screen is not 32-bit TrueColor ({} bits "
                                 "per pixel)",
                                 image->bits_per_pixel)};
}

backend::Outcome<std::vector<std::byte>> convert(XImage const* image, Area const& area) {
    if (!truecolor_32(image, area.visual)) {
        return std::unexpected(layout_refused(image));
    }
    // Rows may be padded, so the bytes per line, not width times 4, give the step from row to row
    // and the length of the data.
    auto stride = static_cast<std::uint64_t>(image->bytes_per_line);
    std::span<std::byte const> data(reinterpret_cast<std::byte const*>(image->data),
                                    static_cast<std::size_t>(stride * area.height));
    auto rgba = geometry::bgra_strided_to_rgba(data, area.width, area.height, stride);
    if (!rgba) {
        return std::unexpected(
            ToolError{ErrorCode::failed, fmt::format("the capture is {}x{} but holds {} bytes",
                                                     area.width, area.height, data.size())});
    }
    return std::move(*rgba);
}

// Picks the error to report from the X error code. Only a window capture can blame the window;
// everything else, including 0 (no error caught) and -1 (connection lost), becomes a general
// failure that names the code.
ToolError read_refused(int code, std::uint64_t window, bool is_window) {
    if (is_window && (code == BadWindow || code == BadDrawable)) {
        return window_gone(window);
    }
    if (is_window && code == BadMatch) {  // unmapped or moved off the screen meanwhile
        return not_on_screen(window);
    }
    return ToolError{
        ErrorCode::failed,
        fmt::format("capture failed: the X server refused the image (error {})", code)};
}

backend::Outcome<std::vector<std::byte>> read_pixels(Link& link, Area const& area,
                                                     std::uint64_t window, bool is_window) {
    Display* dpy = link.dpy();
    // The product starts as size_t so that it is not computed in 32 bits. A 1920 by 1080 area
    // needs 8294400 bytes.
    std::size_t const need = std::size_t{area.width} * area.height * 4;
    if (auto* segment = link.segment(need)) {
        XImage* image =
            XShmCreateImage(dpy, area.visual, static_cast<unsigned>(area.depth), ZPixmap,
                            segment->shmaddr, segment, area.width, area.height);
        if (image != nullptr) {
            // XDestroyImage would free the pixel data along with the image. The guard covers each
            // return below, and it runs only after convert has copied the pixels out.
            struct Drop {
                XImage* image;

                ~Drop() {
                    image->data = nullptr;  // the kept segment, not Xlib's to free
                    XDestroyImage(image);
                }
            } drop{image};

            // The segment is only sure to hold `need` bytes, so an image with longer rows must be
            // turned down before the server writes into it. Pixels smaller than 32 bits pass here
            // and are refused by convert.
            if (std::size_t(image->bytes_per_line) * area.height > need) {
                return std::unexpected(layout_refused(image));
            }
            link.clear();
            if (XShmGetImage(dpy, area.drawable, image, area.src_x, area.src_y, AllPlanes) == 0 ||
                link.sync() != 0) {
                // The code has to be taken before the clear, which resets it to 0. A refusal ends
                // the capture here; the plain request below is not tried after it.
                int code = link.caught();
                link.clear();
                return std::unexpected(read_refused(code, window, is_window));
            }
            return convert(image, area);
        }
    }
    // Reached when there is no shared segment or Xlib could not make an image for it. The pixels
    // then travel over the connection.
    link.clear();
    XImage* image = XGetImage(dpy, area.drawable, area.src_x, area.src_y, area.width, area.height,
                              AllPlanes, ZPixmap);
    int code = link.sync();
    link.clear();
    if (image == nullptr) {
        return std::unexpected(read_refused(code, window, is_window));
    }
    auto out = convert(image, area);
    // This image owns its data, so here destroying it frees the pixels as well.
    XDestroyImage(image);
    return out;
}

// One colour channel of a premultiplied source laid over an opaque one. Adding 127 rounds the
// division to nearest: src 64, alpha 128 over 200 gives (200 * 127 + 127) / 255 = 100, plus 64 is
// 164. The cap keeps a source brighter than its alpha from wrapping past 255.
std::uint8_t over(unsigned src, unsigned alpha, std::byte dst) {
    auto d = static_cast<unsigned>(dst);
    return static_cast<std::uint8_t>(std::min(255u, src + (d * (255 - alpha) + 127) / 255));
}

// Draws the pointer's image (premultiplied alpha) over the pixels at its place on the screen.
void blend_cursor(Display* dpy, std::vector<std::byte>& px, Area const& area) {
    int event_base = 0;
    int error_base = 0;
    if (XFixesQueryExtension(dpy, &event_base, &error_base) == 0) {
        return;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(dpy);
    if (cursor == nullptr) {
        return;
    }
    // The cursor's position is that of its hotspot, so the image starts that much further left and
    // up. With the pointer at 500, a hotspot of 4 and an area starting at 300, the left edge is
    // column 196. It may be negative, and the loops skip whatever falls outside the area.
    long const left = long{cursor->x} - cursor->xhot - area.origin_x;
    long const top = long{cursor->y} - cursor->yhot - area.origin_y;
    for (long cy = 0; cy < cursor->height; ++cy) {
        long y = top + cy;
        if (y < 0 || y >= long{area.height}) {
            continue;
        }
        for (long cx = 0; cx < cursor->width; ++cx) {
            long x = left + cx;
            if (x < 0 || x >= long{area.width}) {
                continue;
            }
            // Each cursor pixel fills an unsigned long but uses only its low 32 bits, alpha in the
            // highest of those bytes.
            auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            unsigned a = argb >> 24;
            if (a == 0) {
                continue;
            }
            auto* p = px.data() +
                      (static_cast<std::size_t>(y) * area.width + static_cast<std::size_t>(x)) * 4;
            // The buffer is already RGBA here, so red goes first. The fourth byte keeps the value
            // the conversion gave it.
            p[0] = std::byte{over((argb >> 16) & 0xff, a, p[0])};
            p[1] = std::byte{over((argb >> 8) & 0xff, a, p[1])};
            p[2] = std::byte{over(argb & 0xff, a, p[2])};
        }
    }
    XFree(cursor);
}

}  // namespace

std::vector<tc::DisplayInfo> displays(Link& link) {
    Display* dpy = link.dpy();
    std::vector<tc::DisplayInfo> out;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // The monitor list came with RandR 1.5; asking an older server for it would be an error.
    if (XRRQueryExtension(dpy, &event_base, &error_base) != 0 &&
        XRRQueryVersion(dpy, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, link.root(), x_true, &count);
        for (int i = 0; monitors != nullptr && i < count; ++i) {
            auto const& m = monitors[i];
            tc::DisplayInfo d;
            // The name's atom stays the same from call to call, which lets capture find the
            // display again by an id handed out earlier.
            d.id = static_cast<std::uint32_t>(m.name);
            d.width = static_cast<std::uint32_t>(std::max(0, m.width));
            d.height = static_cast<std::uint32_t>(std::max(0, m.height));
            d.x = m.x;
            d.y = m.y;
            d.primary = m.primary != 0;
            out.push_back(d);
        }
        if (monitors != nullptr) {
            XRRFreeMonitors(monitors);
        }
    }
    // Also taken when the server knows monitor lists but returned no active monitor.
    if (out.empty()) {
        int screen = DefaultScreen(dpy);
        tc::DisplayInfo d;
        d.id = static_cast<std::uint32_t>(atom(dpy, "screen"));
        d.width = static_cast<std::uint32_t>(DisplayWidth(dpy, screen));
        d.height = static_cast<std::uint32_t>(DisplayHeight(dpy, screen));
        out.push_back(d);
    }
    // Callers can count on a primary display. The list cannot be empty at this point, so front()
    // is valid.
    if (std::none_of(out.begin(), out.end(), [](auto const& d) { return d.primary; })) {
        out.front().primary = true;
    }
    return out;
}

std::optional<std::uint64_t> front_window(Link& link) {
    Display* dpy = link.dpy();
    link.clear();
    Window w = 0;
    auto active = longs(dpy, link.root(), atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // A window manager may set the property to 0 when no window is active, which leads to the
    // input focus just as a missing property does.
    if (!active.empty() && active[0] != 0) {
        w = active[0];
    } else {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        // These two focus values are markers and not windows, so there is no tree to climb from
        // them.
        if (focus != x_none && focus != PointerRoot) {
            w = top_level(dpy, link.root(), focus);
        }
    }
    link.clear();
    if (w == 0) {
        return std::nullopt;
    }
    return w;
}

std::optional<Frontmost> frontmost(Link& link) {
    auto w = front_window(link);
    if (!w) {
        return std::nullopt;
    }
    Display* dpy = link.dpy();
    Frontmost f{pid_of(dpy, *w), class_of(dpy, *w)};
    // The property reads do not themselves tell a vanished window from one without properties.
    // Waiting for errors here does, and gives no answer instead of an empty one.
    bool gone = link.sync() != 0;
    link.clear();
    if (gone) {
        return std::nullopt;
    }
    return f;
}

std::vector<geometry::RawWindow> raw_windows(Link& link) {
    Display* dpy = link.dpy();
    Window const root = link.root();
    link.clear();
    std::vector<Window> order;
    auto stacking = longs(dpy, root, atom(dpy, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!stacking.empty()) {
        // The window manager lists its windows from the bottom up, so reading it backwards puts
        // the front window first.
        order.assign(stacking.rbegin(), stacking.rend());
    } else {
        Window r = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, root, &r, &parent, &children, &count) != 0 && children != nullptr) {
            order.assign(children, children + count);
            std::reverse(order.begin(), order.end());  // the tree lists the bottom first
            XFree(children);
        }
    }
    std::vector<geometry::RawWindow> out;
    for (Window w : order) {
        // Cleared for each window so that the error of one that vanished does not drop the next
        // one from the list.
        link.clear();
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, w, &a) == 0 || a.c_class == InputOnly) {
            continue;
        }
        int x = 0;
        int y = 0;
        Window child = 0;
        // The position in the attributes is relative to the parent, which may be a window
        // manager's frame; translating the window's own corner to the root gives its place on the
        // screen.
        XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
        geometry::RawWindow raw;
        raw.number = w;
        raw.pid = pid_of(dpy, w);
        raw.owner = class_of(dpy, w);
        raw.name = title_of(dpy, w);
        // Windows that bypass the window manager, as menus and tooltips commonly do, do not count
        // as normal whatever type they state.
        raw.normal = a.override_redirect == 0 && normal_type(dpy, w);
        raw.x = x;
        raw.y = y;
        raw.w = a.width;
        raw.h = a.height;
        // Viewable means that the window and all its ancestors are mapped. It says nothing about
        // being covered or lying beyond the screen's edge.
        raw.on_screen = a.map_state == IsViewable;
        if (link.sync() == 0) {  // a window that went meanwhile is left out
            out.push_back(std::move(raw));
        }
    }
    link.clear();
    return out;
}

backend::Outcome<backend::CaptureFrame> capture(Link& link, backend::CaptureTarget target,
                                                bool cursor) {
    Display* dpy = link.dpy();
    int const screen = DefaultScreen(dpy);
    long const screen_w = DisplayWidth(dpy, screen);
    long const screen_h = DisplayHeight(dpy, screen);
    Area area;
    std::uint64_t window = 0;
    bool const is_window = std::holds_alternative<backend::WindowTarget>(target);
    // The part of [x, x + w) × [y, y + h) on the screen; false when none is.
    auto clip = [&](long x, long y, long w, long h) {
        // A window 200 wide at x = -30 on a 1920 wide screen gives x0 = 0 and x1 = 170, so 170
        // columns are read from the window's column 30 and land at screen column 0.
        long x0 = std::max(x, 0L);
        long y0 = std::max(y, 0L);
        long x1 = std::min(x + w, screen_w);
        long y1 = std::min(y + h, screen_h);
        if (x1 <= x0 || y1 <= y0) {
            return false;
        }
        area.src_x = static_cast<int>(x0 - x);
        area.src_y = static_cast<int>(y0 - y);
        area.width = static_cast<unsigned>(x1 - x0);
        area.height = static_cast<unsigned>(y1 - y0);
        area.origin_x = static_cast<int>(x0);
        area.origin_y = static_cast<int>(y0);
        return true;
    };
    if (auto const* d = std::get_if<backend::DisplayTarget>(&target)) {
        auto list = displays(link);
        auto it =
            std::find_if(list.begin(), list.end(), [&](auto const& m) { return m.id == d->id; });
        if (it == list.end() || !clip(it->x, it->y, it->width, it->height)) {
            return std::unexpected(
                ToolError{ErrorCode::display_gone,
                          fmt::format("display {} is not connected any more", d->id)});
        }
        // A display is read from the root window, so the offsets within the monitor that clip left
        // are replaced: for a monitor at x = 1920 clip set src_x to 0, while the root needs 1920.
        area.drawable = link.root();
        area.visual = DefaultVisual(dpy, screen);
        area.depth = DefaultDepth(dpy, screen);
        area.display = d->id;
        // The root's own coordinates are the screen's.
        area.src_x = area.origin_x;
        area.src_y = area.origin_y;
    } else {
        window = std::get<backend::WindowTarget>(target).id;
        // X ids have 32 bits and Xlib sends no more than that, so a larger number would be cut
        // down and could hit some other window.
        if (window > 0xffffffffu) {
            return std::unexpected(window_gone(window));
        }
        link.clear();
        XWindowAttributes a{};
        int x = 0;
        int y = 0;
        Window child = 0;
        bool ok = XGetWindowAttributes(dpy, static_cast<Window>(window), &a) != 0 &&
                  XTranslateCoordinates(dpy, static_cast<Window>(window), link.root(), 0, 0, &x, &y,
                                        &child) != 0 &&
                  link.sync() == 0;
        link.clear();
        if (!ok) {
            return std::unexpected(window_gone(window));
        }
        if (a.map_state != IsViewable || !clip(x, y, a.width, a.height)) {
            return std::unexpected(not_on_screen(window));
        }
        area.drawable = static_cast<Window>(window);
        area.visual = a.visual;
        area.depth = a.depth;
        auto list = displays(link);
        // Looked up with the whole window and not just its visible part. When no display is found,
        // the frame's display stays 0.
        if (auto const* d = geometry::display_holding(list, x, y, a.width, a.height)) {
            area.display = d->id;
        }
    }
    // Has to come before the read, which asks for memory in proportion to the area.
    if (auto fits = norvo_computer::helper::server::capture_fits(area.width, area.height); !fits) {
        return std::unexpected(std::move(fits).error());
    }
    auto pixels = read_pixels(link, area, window, is_window);
    if (!pixels) {
        return std::unexpected(std::move(pixels).error());
    }
    // The server leaves the pointer out of the images it returns, so it is drawn in afterwards.
    if (cursor) {
        blend_cursor(dpy, *pixels, area);
    }
    backend::CaptureFrame frame;
    frame.pixels = std::move(*pixels);
    frame.width = area.width;
    frame.height = area.height;
    frame.display = area.display;
    frame.scale = 1.0;
    // The corner after clipping: pixel (0, 0) of the frame lies here on the screen, even when the
    // window itself starts further left or up.
    frame.origin_x = area.origin_x;
    frame.origin_y = area.origin_y;
    return frame;
}

std::optional<backend::ScreenPoint> pointer(Link& link) {
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    link.clear();
    // False means that the pointer is on another screen of this server, where the coordinates
    // would not refer to our root.
    bool same =
        XQueryPointer(link.dpy(), link.root(), &root, &child, &rx, &ry, &wx, &wy, &mask) != 0;
    link.clear();
    if (!same) {
        return std::nullopt;
    }
    return backend::ScreenPoint{double(rx), double(ry)};
}

}  // namespace norvo_eye_x11::screen

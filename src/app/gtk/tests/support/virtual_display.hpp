#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace norvo_app::gtk::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

/// Starts `argv[0]` (an absolute path) with exactly `env`, its output and errors into files,
/// as the leader of a process group of its own; `keep_fd` stays open in the child.
pid_t spawn(std::vector<std::string> const& argv, std::vector<std::string> const& env,
            std::filesystem::path const& out, std::filesystem::path const& err, int keep_fd = -1);

/// The exit status, or 128 and the signal, once the leader `spawn` started ended; then whatever
/// is left in its group (a session bus and the services it activated) is killed.
int wait_status(pid_t pid);

/// Xvfb on a display number it chooses itself, 1600 by 1000, black root.
class VirtualDisplay {
public:
    static constexpr int width = 1600;
    static constexpr int height = 1000;

    explicit VirtualDisplay(std::filesystem::path const& dir);
    ~VirtualDisplay();
    VirtualDisplay(VirtualDisplay const&) = delete;
    VirtualDisplay& operator=(VirtualDisplay const&) = delete;

    bool up() const { return display_ != nullptr; }

    /// Ends the server, as when the display goes away under its programs.
    void stop();

    std::string const& name() const { return name_; }

    /// Asks every top-level window titled `title` to close, as a window manager's close button
    /// does (WM_DELETE_WINDOW); false when there was none.
    bool close_window(std::string const& title);

    /// Whether a top-level window titled `title` is on the screen.
    bool has_window(std::string const& title);

    /// Presses and releases Control+Alt+Super+period, as a person would.
    void press_stop_key();

    /// Types `text` (ASCII letters, digits, space, tab and "-") key by key, then Return when
    /// `enter`.
    void type_text(std::string const& text, bool enter);

    /// Moves the pointer to (x, y) and clicks the first button there.
    void click(int x, int y);

    /// Moves the pointer to (x, y) and holds the first button down there, until `release`.
    void press(int x, int y);

    /// Lets the first button go where the pointer is.
    void release();

    /// Moves the pointer to (x, y) and turns the wheel up by `clicks` notches.
    void scroll_up(int x, int y, int clicks);

    /// The screen as the X server holds it (XGetImage), also saved as a PNG at `png`.
    std::vector<Rgb> shot(std::filesystem::path const& png);

private:
    pid_t pid_ = -1;
    std::string name_;
    void* display_ = nullptr;
};

inline Rgb at(std::vector<Rgb> const& pixels, int x, int y) {
    return pixels[static_cast<std::size_t>(y) * VirtualDisplay::width + x];
}

struct Point {
    int x = 0, y = 0;
};

/// The middle of a button of light grey face in the screen's columns [x_from, x_to) and rows
/// [y_from, y_to): the rows holding a run of 40 face pixels, which must span 10 to 60 rows.
inline std::optional<Point> button_in(std::vector<Rgb> const& shot, int x_from, int x_to, int y_to,
                                      int y_from = 0) {
    auto face = [](Rgb p) { return p.r == p.g && p.g == p.b && p.r >= 230 && p.r <= 250; };
    int top = -1, bottom = -1, middle = 0;
    for (int y = y_from; y < y_to; ++y) {
        int run = 0;
        for (int x = x_from; x < std::min(x_to, VirtualDisplay::width); ++x) {
            run = face(at(shot, x, y)) ? run + 1 : 0;
            if (run == 40) {
                top = top < 0 ? y : top;
                bottom = y;
                middle = x - 20;
                break;
            }
        }
    }
    if (top < 0 || bottom - top < 10 || bottom - top > 60) {
        return std::nullopt;
    }
    return Point{middle, (top + bottom) / 2};
}

}  // namespace norvo_app::gtk::testing

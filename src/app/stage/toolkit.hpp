#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// What the stage needs of the window system: full-screen click-through windows with a web view
/// each, two global keys, the pointer and the focus. The GTK side implements it; tests use a fake.
namespace norvo_app_stage {

/// A display's bounds in pixels and its scale (pixels per point).
struct Display {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 1.0;
};

/// Bounds in points.
struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(Frame const&) const = default;
};

/// One stage window and its web view.
class Window {
public:
    virtual ~Window() = default;

    /// Makes the web view, loads `url` from the app's embedded front end and hands every message
    /// its page posts to `on_message`.
    virtual std::expected<void, std::string> load(std::string const& url,
                                                  std::function<void(std::string)> on_message) = 0;

    /// Puts the window above everything, without taking the focus.
    virtual void show() = 0;

    /// Whether clicks pass through the window to what lies below.
    virtual void set_click_through(bool through) = 0;

    /// Runs a script in the window's page.
    virtual std::expected<void, std::string> run_script(std::string const& script) = 0;
};

/// The stage's global keys: the stop key for the whole stage, Escape while switched on. A press
/// of either calls the handler given when they were made.
class HotKeys {
public:
    virtual ~HotKeys() = default;
    virtual std::expected<void, std::string> register_stop() = 0;
    virtual void unregister_stop() = 0;
    virtual std::expected<void, std::string> set_escape(bool on) = 0;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;

    virtual std::vector<Display> displays() = 0;

    /// A window titled `title` covering `frame`, click-through, not yet shown.
    virtual std::expected<std::unique_ptr<Window>, std::string> make_window(
        std::string const& title, Frame frame) = 0;

    /// The key manager; `on_press` may run on any thread.
    virtual std::expected<std::unique_ptr<HotKeys>, std::string> make_keys(
        std::function<void()> on_press) = 0;

    /// Hides the pointer; false when it could not.
    virtual bool hide_pointer() = 0;
    virtual void show_pointer() = 0;

    /// The application in front now, or none.
    virtual std::optional<std::uint64_t> front_app() = 0;

    /// Gives the focus back to a noted application; false when it is gone.
    virtual bool activate(std::uint64_t app) = 0;
};

}  // namespace norvo_app_stage

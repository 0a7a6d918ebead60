/*
 * Joins the X server's window list to the AT-SPI reader, so that callers can name windows by X
 * number while elements keep their AT-SPI ids. Window requests open an X connection for the call,
 * find the window and pass its process, frame and title to `ax_`, which finds the matching
 * accessible frame. Requests on an element go straight to `ax_`; only `app_of` then consults the
 * window list, to name the application as that list does.
 */
#include <cstdlib>
#include <fmt/format.h>

#include "eye-macos/x11_accessibility.hpp"
#include "eye-macos/x11_link.hpp"
#include "eye-macos/x11_screen.hpp"

namespace norvo_eye_macos::x11 {

namespace {

using backend::Outcome;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

// A missing or negative process id becomes 0, which the AT-SPI side takes as no known owner.
atspi::WindowRef ref_of(geometry::RawWindow const& w) {
    return atspi::WindowRef{
        .number = w.number,
        .pid = static_cast<std::uint32_t>(std::max(w.pid.value_or(0), 0)),
        .frame = {static_cast<std::int32_t>(w.x), static_cast<std::int32_t>(w.y),
                  static_cast<std::int32_t>(w.w), static_cast<std::int32_t>(w.h)},
        .title = w.name};
}

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility(std::optional<std::string> display, atspi::Options options)
        : display_(std::move(display)), ax_(std::move(options)) {}

    bool answers() override { return ax_.answers(); }

    Outcome<backend::Tree> tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                                std::uint32_t max_elements) override {
        // Asked before the X server, so that a session without accessibility gets the permission
        // error even when the display fails too.
        if (!ax_.answers()) {
            return std::unexpected(atspi::permission_error());
        }
        // `this->` is needed: the local variable hides the method of the same name in its own
        // initialiser.
        auto link = this->link();
        if (!link) {
            return std::unexpected(link.error());
        }
        auto raw = screen::raw_windows(**link);
        if (window) {
            auto it = std::find_if(raw.begin(), raw.end(),
                                   [&](auto const& w) { return w.number == *window; });
            if (it == raw.end()) {
                return std::unexpected(
                    ToolError{ErrorCode::not_found, fmt::format("window {} is gone", *window)});
            }
            return ax_.tree_of(ref_of(*it), depth, max_elements);
        }
        auto front = screen::frontmost(**link);
        if (!front) {
            // Passing no window lets `tree_of_front` word the error for a missing front app.
            return ax_.tree_of_front(std::nullopt, depth, max_elements);
        }
        // The front window is the frontmost process's first window on screen, as the window
        // list marks it.
        atspi::WindowRef ref{.pid =
                                 static_cast<std::uint32_t>(std::max(front->pid.value_or(0), 0))};
        for (auto const& w : raw) {
            // The first check matters: two missing process ids would compare equal. When no window
            // qualifies, `ref` keeps only the process id, with number 0 and no title.
            if (w.pid && w.pid == front->pid && w.on_screen && w.normal) {
                ref = ref_of(w);
                break;
            }
        }
        return ax_.tree_of_front(ref, depth, max_elements);
    }

    Outcome<backend::ScreenPoint> element_center(std::string const& element) override {
        return ax_.element_center(element);
    }

    Outcome<std::optional<std::string>> app_of(std::optional<std::uint64_t> window,
                                               std::optional<std::string> element) override {
        // The element wins when both arguments are given.
        if (element) {
            auto app = ax_.app_of(*element);
            if (!app) {
                return std::unexpected(app.error());
            }
            // Named as the window list names its windows' owners, where it lists one.
            if (app->pid) {
                if (auto link = this->link()) {
                    for (auto const& w : screen::raw_windows(**link)) {
                        if (w.pid && static_cast<std::uint32_t>(*w.pid) == *app->pid &&
                            !w.owner.empty()) {
                            return w.owner;
                        }
                    }
                }
            }
            // Reached also when the X server does not answer or lists no named window of the
            // process; the accessible name, possibly missing, then serves.
            return app->name;
        }
        auto link = this->link();
        // Without an X server the name is unknown, which is a success without a value here, unlike
        // in `tree`.
        if (!link) {
            return std::optional<std::string>();
        }
        if (window) {
            for (auto const& w : screen::raw_windows(**link)) {
                if (w.number == *window) {
                    return w.owner;
                }
            }
            return std::optional<std::string>();
        }
        if (auto front = screen::frontmost(**link)) {
            return front->name;
        }
        return std::optional<std::string>();
    }

    Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                         std::optional<std::string> value) override {
        return ax_.ui_act(element, action, value);
    }

private:
    // A connection of the call's own, closed when it ends, so none outlives the server.
    std::expected<std::unique_ptr<Link>, ToolError> link() {
        std::string name = display_.value_or("");
        // Only a missing display falls back to the environment. One given as an empty string is
        // passed on as it is.
        if (!display_) {
            char const* env = std::getenv("DISPLAY");
            name = env != nullptr ? env : "";
        }
        auto link = Link::open(name);
        if (!link) {
            return std::unexpected(ToolError{
                ErrorCode::failed, fmt::format("the X server does not answer: {}", link.error())});
        }
        return std::move(*link);
    }

    std::optional<std::string> display_;
    atspi::Accessibility ax_;
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility(std::optional<std::string> display,
                                                   atspi::Options options) {
    return std::make_shared<AtspiAccessibility>(std::move(display), std::move(options));
}

}  // namespace norvo_eye_macos::x11

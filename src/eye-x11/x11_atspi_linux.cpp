/*
 * Serves accessibility requests by joining two sources: the X window list, which says what a
 * window is and which one is in front, and an AT-SPI client, which reads trees and acts on
 * elements. A tree request first turns a window number into a WindowRef and passes that to the
 * client. Element calls go straight to the client, and only a missing application name sends
 * app_of back to the window list. The client object lives as long as the adapter, while the X
 * connection is asked of thread_link on each call.
 */
#include <fmt/format.h>

#include "eye-x11/atspi.hpp"
#include "eye-x11/x11.hpp"
#include "eye-x11/x11_link.hpp"
#include "eye-x11/x11_screen.hpp"

namespace norvo_eye_x11 {

namespace {

using backend::Outcome;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

// The accessibility bus's trees, with the window to read found in the X window list.
class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility(std::string display, std::string session_bus)
        : display_(std::move(display))
        , ax_(atspi::Options{.session_bus = std::move(session_bus)}) {}

    bool answers() override { return ax_.answers(); }

    Outcome<backend::Tree> tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                                std::uint32_t max_elements) override {
        auto link = thread_link(display_);
        if (!link) {
            return std::unexpected(ToolError{
                ErrorCode::failed, fmt::format("the X server does not answer: {}", link.error())});
        }
        // A window asked for by number must be in the list, or the call fails with not_found. A
        // missing front window is no error: `front` stays empty and the client gets it that way.
        if (window) {
            auto ref = listed(**link, *window);
            if (!ref) {
                return std::unexpected(
                    ToolError{ErrorCode::not_found, fmt::format("window {} is gone", *window)});
            }
            return ax_.tree_of(*ref, depth, max_elements);
        }
        std::optional<atspi::WindowRef> front;
        if (auto w = screen::front_window(**link)) {
            front = listed(**link, *w);
        }
        return ax_.tree_of_front(front, depth, max_elements);
    }

    Outcome<backend::ScreenPoint> element_center(std::string const& element) override {
        return ax_.element_center(element);
    }

    Outcome<std::optional<std::string>> app_of(std::string const& element) override {
        auto app = ax_.app_of(element);
        if (!app) {
            return std::unexpected(std::move(app).error());
        }
        if (app->name && !app->name->empty()) {
            return app->name;
        }
        // No accessible name: the class of a window of its process.
        if (app->pid) {
            // An X server that does not answer is no failure here: the name is just left empty.
            if (auto link = thread_link(display_)) {
                for (auto const& w : screen::raw_windows(**link)) {
                    if (w.pid && static_cast<std::uint32_t>(*w.pid) == *app->pid) {
                        return std::optional<std::string>(w.owner);
                    }
                }
            }
        }
        return std::optional<std::string>();
    }

    Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                         std::optional<std::string> value) override {
        return ax_.ui_act(element, action, value);
    }

private:
    // Copies the listed window into the form the client takes. A missing or non-positive pid
    // becomes 0, so -1 gives 0 and 4242 stays 4242.
    static std::optional<atspi::WindowRef> listed(Link& link, std::uint64_t number) {
        for (auto const& w : screen::raw_windows(link)) {
            if (w.number == number) {
                return atspi::WindowRef{
                    .number = w.number,
                    .pid = w.pid && *w.pid > 0 ? static_cast<std::uint32_t>(*w.pid) : 0,
                    .frame = {static_cast<std::int32_t>(w.x), static_cast<std::int32_t>(w.y),
                              static_cast<std::int32_t>(w.w), static_cast<std::int32_t>(w.h)},
                    .title = w.name};
            }
        }
        return std::nullopt;
    }

    std::string display_;
    atspi::Accessibility ax_;
};

}  // namespace

// Only stores the display name; a display that cannot be reached shows up later, as an error from
// tree.
std::shared_ptr<Accessibility> atspi_accessibility(std::string display, std::string session_bus) {
    return std::make_shared<AtspiAccessibility>(std::move(display), std::move(session_bus));
}

}  // namespace norvo_eye_x11

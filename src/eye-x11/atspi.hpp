#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/backend.hpp"
#include "eye-macos/outline.hpp"
#include "tools/computer.hpp"
#include "tools/tool_error.hpp"

/// Accessibility trees and actions over AT-SPI: the D-Bus protocol that GTK, Qt and the browsers
/// speak on the session's accessibility bus.
namespace norvo_eye_x11::atspi {

namespace outline = norvo_eye_macos::outline;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;
using norvo_tools::ToolError;

/// One accessible object: the bus name of its application and its object path.
struct Ax {
    std::string bus;
    std::string path;

    bool operator==(Ax const&) const = default;
};

/// A rectangle on screen, in pixels.
struct Frame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(Frame const&) const = default;
};

/// An X window as the window list gives it.
struct WindowRef {
    std::uint64_t number = 0;
    std::uint32_t pid = 0;  // its owner, 0 when it names none
    Frame frame{};
    std::string title{};
};

/// What the application of an element is known by.
struct AppName {
    std::optional<std::uint32_t> pid{};
    std::optional<std::string> name{};  // the application's accessible name
};

/// The `permission_missing` error of a session whose accessibility bus does not answer.
ToolError permission_error();

// The pure pieces of the mapping from AT-SPI to the outline.

/// AT-SPI states the outline shows.
namespace state {
inline constexpr unsigned active = 1;
inline constexpr unsigned enabled = 8;
inline constexpr unsigned expandable = 9;
inline constexpr unsigned expanded = 10;
inline constexpr unsigned focused = 12;
inline constexpr unsigned selected = 23;
inline constexpr unsigned sensitive = 24;
}  // namespace state

/// A state set as AT-SPI sends it: bit n of word n / 32.
bool has(std::vector<std::uint32_t> const& states, unsigned bit);

/// The role word of an AT-SPI role name: its words capitalised and joined ("push button" gives
/// PushButton); "Unknown" when missing or empty.
std::string role_word(std::optional<std::string> const& role_name);

/// The first `limit` characters of `text`.
std::string first_chars(std::string_view text, std::size_t limit);

/// What went wrong in one call, by the D-Bus error's name.
enum class Fault {
    gone,         // the object or its application is no longer there
    timed_out,    // no answer within the limit
    unsupported,  // the object lacks the interface, method or property
    refused,      // the object refused an argument
    closed,       // the accessibility bus went away
    other,
};

struct CallError {
    Fault fault = Fault::other;
    std::string name;  // the D-Bus error name, or the local error's text
};

/// The fault of a D-Bus error name.
Fault fault_of(std::string_view error_name);

/// A failed element operation as a tool error; `context` is, e.g., "SetValue on e4".
ToolError action_error(CallError const& error, std::string_view context);

/// The name of an action in messages: Invoke, SetValue, ...
std::string_view action_name(tc::UiAction action);

/// Which of a frame list answers a window: the first within 3 pixels on each side, else the
/// only one whose name is the window's non-empty title.
std::optional<std::size_t> match_frame(WindowRef const& window,
                                       std::vector<std::optional<Frame>> const& frames,
                                       std::vector<std::optional<std::string>> const& names);

struct Options {
    /// The session bus's address; empty: the environment's.
    std::string session_bus{};
    /// Each element's reads go out together and end within this.
    std::chrono::milliseconds reply_limit{1500};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

/// The accessibility of one session: a private connection to its AT-SPI bus, opened on first use
/// and again after it closed, and the elements of the latest tree. Every operation may be called
/// from any thread, concurrently.
class Accessibility {
public:
    explicit Accessibility(Options options = {});
    ~Accessibility();
    Accessibility(Accessibility const&) = delete;
    Accessibility& operator=(Accessibility const&) = delete;

    /// True when the session's accessibility bus answers.
    bool answers();

    /// The tree of a listed window: its owner's frame that matches it (`match_frame`). Fails
    /// with `permission_error`, or `not_found` when no frame of the owner matches.
    backend::Outcome<backend::Tree> tree_of(WindowRef const& window, std::uint32_t depth,
                                            std::uint32_t max_elements);

    /// The tree of the frontmost window `front` (none: `failed`), or of its owner's active (else
    /// first) frame when none matches it; `window` is told only when one matched.
    backend::Outcome<backend::Tree> tree_of_front(std::optional<WindowRef> const& front,
                                                  std::uint32_t depth, std::uint32_t max_elements);

    /// The centre of an element of the latest tree, in screen pixels.
    backend::Outcome<backend::ScreenPoint> element_center(std::string const& id);

    /// The application of an element of the latest tree; what cannot be read stays missing.
    backend::Outcome<AppName> app_of(std::string const& id);

    /// Performs one action on an element of the latest tree.
    backend::Outcome<void> ui_act(std::string const& id, tc::UiAction action,
                                  std::optional<std::string> const& value);

    struct Bus;

    /// An element found alive, with the interfaces it offers when it told them.
    struct Live {
        Ax ax;
        std::optional<std::vector<std::string>> interfaces;

        bool offers(std::string_view name) const;
    };

private:
    backend::Outcome<backend::Tree> publish(Ax const& root, std::optional<std::uint64_t> window,
                                            std::uint32_t depth, std::uint32_t max_elements);
    backend::Outcome<Live> alive(std::string const& id);

    Options options_;
    std::unique_ptr<Bus> bus_;
    outline::Tracker<Ax> tracker_;
};

}  // namespace norvo_eye_x11::atspi

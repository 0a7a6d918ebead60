#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the computer-use tools: the screen and window tools, the input tools and the
/// records they share (targets, observations, pictures).
namespace norvo_tools::computer {

// Shared records.

/// A point in image pixels.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(Point const&) const = default;
};

/// Where a pointer action lands; its keys stand flat in the records that carry it.
struct Target {
    std::optional<std::string> element{};
    std::optional<std::int32_t> x{};
    std::optional<std::int32_t> y{};
    std::optional<std::uint32_t> display{};

    bool operator==(Target const&) const = default;
};

/// What an input call returns next to `dispatched`.
enum class Observe { none, ui, image };

struct Image {
    std::string format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string data;
};

struct Geometry {
    std::uint32_t display = 0;
    std::uint32_t image_w = 0;
    std::uint32_t image_h = 0;
    double scale = 1.0;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

struct Observation {
    std::optional<std::string> ui{};
    std::optional<Image> image{};
    std::optional<Geometry> geometry{};
};

/// What every input tool but control_release answers.
struct InputOut {
    bool dispatched = false;
    std::uint64_t settled_ms = 0;
    bool foreground_changed = false;
    std::optional<Observation> observation{};
    std::string audit_id;
};

// Screen and window tools.

struct DisplayInfo {
    std::uint32_t id = 0;
    std::optional<std::string> name{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool primary = false;
};

struct Permissions {
    std::string screen_capture;
    std::string accessibility;
};

struct ScreenInfoOut {
    std::string backend;
    std::vector<DisplayInfo> displays{};
    std::optional<std::string> frontmost_app{};
    std::optional<Point> cursor{};
    bool locked = false;
    Permissions permissions{};
    bool control_paused = false;
};

struct ScreenInfo {
    static ToolFacts const tool;
    using Output = ScreenInfoOut;
};

/// A rectangle in image pixels.
struct Region {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

struct ScreenCaptureOut {
    Image image{};
    Geometry geometry{};
    std::string audit_id;
};

struct ScreenCapture {
    static ToolFacts const tool;
    using Output = ScreenCaptureOut;

    std::optional<std::uint32_t> display{};
    std::optional<std::uint64_t> window{};
    std::optional<Region> region{};
    std::optional<std::uint32_t> max_edge{};
    bool cursor = false;
};

struct WindowInfo {
    std::uint64_t id = 0;
    std::string app;
    std::string title;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::optional<std::uint32_t> display{};
    bool focused = false;
    bool on_screen = false;
    std::string consent;
};

struct WindowListOut {
    std::vector<WindowInfo> windows{};
    bool truncated = false;
};

struct WindowList {
    static ToolFacts const tool;
    using Output = WindowListOut;

    std::optional<std::string> app{};
};

struct UiSnapshotOut {
    std::string snapshot;
    std::optional<std::uint64_t> window{};
    std::string text;
    std::uint32_t elements = 0;
    std::optional<std::string> truncated{};
};

struct UiSnapshot {
    static ToolFacts const tool;
    using Output = UiSnapshotOut;

    std::optional<std::uint64_t> window{};
    std::optional<std::uint32_t> depth{};
    std::optional<std::uint32_t> max_elements{};
};

enum class WaitFor {
    element_appears,
    element_gone,
    text_appears,
    text_gone,
    window_appears,
    screen_stable
};

struct UiWaitOut {
    bool met = false;
    std::uint64_t waited_ms = 0;
};

struct UiWait {
    static ToolFacts const tool;
    using Output = UiWaitOut;

    WaitFor until = WaitFor::screen_stable;
    std::optional<std::string> value{};
    std::optional<std::uint64_t> timeout_ms{};
};

// Input tools.

enum class UiAction { invoke, set_value, focus, toggle, expand, collapse, select_text };

enum class Button { left, right, middle };

enum class Modifier { shift, ctrl, alt, meta };

enum class TypeMethod { auto_, keys, paste };

struct UiAct {
    static ToolFacts const tool;
    using Output = InputOut;

    std::string element;
    UiAction action = UiAction::invoke;
    std::optional<std::string> value{};
    Observe observe = Observe::none;
};

struct PointerClick {
    static ToolFacts const tool;
    using Output = InputOut;

    Target target{};
    Button button = Button::left;
    std::optional<std::uint8_t> count{};
    std::vector<Modifier> modifiers{};
    std::optional<std::uint64_t> hold_ms{};
    Observe observe = Observe::none;
};

struct PointerMove {
    static ToolFacts const tool;
    using Output = InputOut;

    Target target{};
    Observe observe = Observe::none;
};

struct PointerDrag {
    static ToolFacts const tool;
    using Output = InputOut;

    std::vector<Point> path{};
    std::optional<std::string> from_element{};
    std::optional<std::string> to_element{};
    std::optional<std::uint32_t> display{};
    Button button = Button::left;
    std::vector<Modifier> modifiers{};
    std::optional<std::uint64_t> duration_ms{};
    Observe observe = Observe::none;
};

struct PointerScroll {
    static ToolFacts const tool;
    using Output = InputOut;

    Target target{};
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    Observe observe = Observe::none;
};

struct KeyPress {
    static ToolFacts const tool;
    using Output = InputOut;

    std::string key;
    std::vector<Modifier> modifiers{};
    std::optional<std::uint32_t> repeat{};
    std::optional<std::uint64_t> hold_ms{};
    Observe observe = Observe::none;
};

struct TextType {
    static ToolFacts const tool;
    using Output = InputOut;

    std::string text;
    TypeMethod method = TypeMethod::auto_;
    bool submit = false;
    Observe observe = Observe::none;
};

struct AppOpen {
    static ToolFacts const tool;
    using Output = InputOut;

    std::optional<std::string> app{};
    std::optional<std::string> path{};
    bool background = true;
    Observe observe = Observe::none;
};

struct ControlReleaseOut {
    bool released = false;
};

struct ControlRelease {
    static ToolFacts const tool;
    using Output = ControlReleaseOut;
};

}  // namespace norvo_tools::computer

NORVO_TOOLS_CHOICE(norvo_tools::computer::Observe);
NORVO_TOOLS_CHOICE(norvo_tools::computer::WaitFor);
NORVO_TOOLS_CHOICE(norvo_tools::computer::UiAction);
NORVO_TOOLS_CHOICE(norvo_tools::computer::Button);
NORVO_TOOLS_CHOICE(norvo_tools::computer::Modifier);
NORVO_TOOLS_CHOICE(norvo_tools::computer::TypeMethod);
NORVO_TOOLS_RECORD(norvo_tools::computer::Point);
NORVO_TOOLS_RECORD(norvo_tools::computer::Target);
NORVO_TOOLS_RECORD(norvo_tools::computer::Image);
NORVO_TOOLS_RECORD(norvo_tools::computer::Geometry);
NORVO_TOOLS_RECORD(norvo_tools::computer::Observation);
NORVO_TOOLS_RECORD(norvo_tools::computer::InputOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::DisplayInfo);
NORVO_TOOLS_RECORD(norvo_tools::computer::Permissions);
NORVO_TOOLS_RECORD(norvo_tools::computer::ScreenInfo);
NORVO_TOOLS_RECORD(norvo_tools::computer::ScreenInfoOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::Region);
NORVO_TOOLS_RECORD(norvo_tools::computer::ScreenCapture);
NORVO_TOOLS_RECORD(norvo_tools::computer::ScreenCaptureOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::WindowInfo);
NORVO_TOOLS_RECORD(norvo_tools::computer::WindowList);
NORVO_TOOLS_RECORD(norvo_tools::computer::WindowListOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::UiSnapshot);
NORVO_TOOLS_RECORD(norvo_tools::computer::UiSnapshotOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::UiWait);
NORVO_TOOLS_RECORD(norvo_tools::computer::UiWaitOut);
NORVO_TOOLS_RECORD(norvo_tools::computer::UiAct);
NORVO_TOOLS_RECORD(norvo_tools::computer::PointerClick);
NORVO_TOOLS_RECORD(norvo_tools::computer::PointerMove);
NORVO_TOOLS_RECORD(norvo_tools::computer::PointerDrag);
NORVO_TOOLS_RECORD(norvo_tools::computer::PointerScroll);
NORVO_TOOLS_RECORD(norvo_tools::computer::KeyPress);
NORVO_TOOLS_RECORD(norvo_tools::computer::TextType);
NORVO_TOOLS_RECORD(norvo_tools::computer::AppOpen);
NORVO_TOOLS_RECORD(norvo_tools::computer::ControlRelease);
NORVO_TOOLS_RECORD(norvo_tools::computer::ControlReleaseOut);

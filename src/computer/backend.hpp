#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/computer.hpp"
#include "tools/tool_error.hpp"

/// The operations every computer-use action ends in. The machine program has one implementation,
/// the desktop-helper client; tests drive the same interface with a recording fake.
namespace norvo_computer::backend {

namespace tc = norvo_tools::computer;
using norvo_tools::ToolError;

template <class T>
using Outcome = std::expected<T, ToolError>;

/// A point in screen points of the global desktop space.
struct ScreenPoint {
    double x = 0;
    double y = 0;

    bool operator==(ScreenPoint const&) const = default;
};

struct Probe {
    std::vector<tc::DisplayInfo> displays{};
    std::optional<std::string> frontmost_app{};
    std::optional<ScreenPoint> cursor{};
    bool locked = false;
    tc::Permissions permissions{};
};

struct Tree {
    std::optional<std::uint64_t> window{};
    std::string text;
    std::uint32_t elements = 0;
    std::optional<std::string> truncated{};
};

struct OpenRequest {
    std::optional<std::string> app{};
    std::optional<std::string> path{};
    bool background = true;
};

struct DisplayTarget {
    std::uint32_t id = 0;
};

struct WindowTarget {
    std::uint64_t id = 0;
};

using CaptureTarget = std::variant<DisplayTarget, WindowTarget>;

/// One captured image: 4 bytes a pixel (red, green, blue, ignored), rows top to bottom.
struct CaptureFrame {
    std::vector<std::byte> pixels{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t display = 0;
    double scale = 1.0;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

/// Shared by every thread of the service; each operation may be called concurrently.
class Backend {
public:
    virtual ~Backend() = default;

    /// A fixed text naming the backend ("x11" on Linux, "macos" on macOS).
    virtual std::string name() const = 0;
    virtual Outcome<Probe> probe() = 0;
    virtual Outcome<CaptureFrame> capture(CaptureTarget target, bool cursor) = 0;
    virtual Outcome<std::vector<tc::WindowInfo>> windows() = 0;
    virtual Outcome<Tree> tree(std::optional<std::uint64_t> window, std::uint32_t depth,
                               std::uint32_t max_elements) = 0;
    virtual Outcome<ScreenPoint> element_center(std::string const& element) = 0;
    virtual Outcome<std::optional<std::string>> app_of(std::optional<std::uint64_t> window,
                                                       std::optional<std::string> element) = 0;
    virtual Outcome<void> ui_act(std::string const& element, tc::UiAction action,
                                 std::optional<std::string> value) = 0;
    virtual Outcome<void> pointer_move(ScreenPoint to) = 0;
    virtual Outcome<void> pointer_button(tc::Button button, bool down, ScreenPoint at) = 0;
    virtual Outcome<void> scroll(ScreenPoint at, std::int32_t dx, std::int32_t dy) = 0;
    virtual Outcome<void> key(std::string const& key, std::vector<tc::Modifier> const& modifiers,
                              bool down) = 0;
    virtual Outcome<void> type_text(std::string const& text, tc::TypeMethod method) = 0;
    virtual Outcome<void> open(OpenRequest const& request) = 0;
    /// Releases every button and key held down. Cannot fail.
    virtual void release_all() = 0;
    /// The pointer position, or none. Cannot fail.
    virtual std::optional<tc::Point> cursor() = 0;
    /// Asks the system to prompt for "screen" or "accessibility"; true when it now does.
    virtual bool request_permission(std::string const& permission) = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

}  // namespace norvo_computer::backend

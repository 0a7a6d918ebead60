#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "computer/backend.hpp"
#include "json/error.hpp"

/// The messages of the desktop-helper protocol on helper.sock. The client writes requests as
/// compact JSON with `op` first and every field, null included; it reads responses strictly
/// (a duplicated known key, a missing required key or a wrong type makes the message unreadable)
/// and skips keys it does not know.
namespace norvo_computer::helper::proto {

namespace tc = norvo_tools::computer;
using backend::ScreenPoint;
using norvo_tools::ToolError;

/// The protocol number the client requires in `pong`.
inline constexpr std::uint32_t protocol = 1;

namespace op {
struct Ping {};

struct Probe {};

struct Capture {
    backend::CaptureTarget target{};
    bool cursor = false;
};

struct Windows {};

struct Tree {
    std::optional<std::uint64_t> window{};
    std::uint32_t depth = 0;
    std::uint32_t max_elements = 0;
};

struct ElementCenter {
    std::string element;
};

struct AppOf {
    std::optional<std::uint64_t> window{};
    std::optional<std::string> element{};
};

struct UiAct {
    std::string element;
    tc::UiAction action = tc::UiAction::invoke;
    std::optional<std::string> value{};
};

struct PointerMove {
    ScreenPoint to{};
};

struct PointerButton {
    tc::Button button = tc::Button::left;
    bool down = false;
    ScreenPoint at{};
};

struct Scroll {
    ScreenPoint at{};
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

struct Key {
    std::string key;
    std::vector<tc::Modifier> modifiers{};
    bool down = false;
};

struct TypeText {
    std::string text;
    tc::TypeMethod method = tc::TypeMethod::keys;
};

struct Open {
    std::optional<std::string> app{};
    std::optional<std::string> path{};
    bool background = true;
};

struct ReleaseAll {};

struct Cursor {};

struct RequestPermission {
    std::string permission;
};
}  // namespace op

using Request =
    std::variant<op::Ping, op::Probe, op::Capture, op::Windows, op::Tree, op::ElementCenter,
                 op::AppOf, op::UiAct, op::PointerMove, op::PointerButton, op::Scroll, op::Key,
                 op::TypeText, op::Open, op::ReleaseAll, op::Cursor, op::RequestPermission>;

/// The `op` names of the requests, in the variant's order.
inline constexpr std::array<std::string_view, std::variant_size_v<Request>> op_names = {
    "ping",
    "probe",
    "capture",
    "windows",
    "tree",
    "element_center",
    "app_of",
    "ui_act",
    "pointer_move",
    "pointer_button",
    "scroll",
    "key",
    "type_text",
    "open",
    "release_all",
    "cursor",
    "request_permission"};

/// The `op` name of a request.
std::string_view op_name(Request const& request);

/// Whether the request may act on the screen: such a request is never sent twice.
bool is_input(Request const& request);

/// The request as compact JSON, `op` first, then its fields in their fixed order.
std::string write_request(Request const& request);

struct WireProbe {
    std::vector<tc::DisplayInfo> displays{};
    std::optional<std::string> frontmost_app{};
    std::optional<ScreenPoint> cursor{};
    bool locked = false;
    tc::Permissions permissions{};
};

struct WireFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t display = 0;
    double scale = 1.0;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

struct WireTree {
    std::optional<std::uint64_t> window{};
    std::string text;
    std::uint32_t elements = 0;
    std::optional<std::string> truncated{};
};

namespace reply {
struct Unit {};

struct Pong {
    std::uint32_t protocol = 0;
    std::string backend;
    std::string version;
};

struct Probe {
    WireProbe probe;
};

struct Frame {
    WireFrame frame;
};

struct Windows {
    std::vector<tc::WindowInfo> windows;
};

struct Tree {
    WireTree tree;
};

struct Position {
    std::optional<ScreenPoint> at;
};

struct Cursor {
    std::optional<tc::Point> at;
};

struct App {
    std::optional<std::string> name;
};

struct Asked {
    bool asked = false;
};
}  // namespace reply

using Reply = std::variant<reply::Unit, reply::Pong, reply::Probe, reply::Frame, reply::Windows,
                           reply::Tree, reply::Position, reply::Cursor, reply::App, reply::Asked>;

/// Either the helper's `ok` reply or its `err`.
using Response = std::variant<Reply, ToolError>;

/// Reads a point written as an array of two numbers.
norvo_json::Result<ScreenPoint> read_point(boost::json::value const& v);

/// Reads one response's JSON text strictly. Fails with the reader's text.
norvo_json::Result<Response> read_response(std::string_view json);

/// The reply in debug notation: the kind as a type name (`Unit`, `Position`, ...) followed by its
/// body, for "unexpected message" texts.
std::string debug(Reply const& reply);

/// Writes a response as the helper would, for test servers: `{"ok":{"kind":...,"data":...}}` or
/// `{"err":{...}}`.
std::string write_response(Response const& response);

}  // namespace norvo_computer::helper::proto

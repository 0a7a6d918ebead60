#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

/// What the app pushes to its pages unasked, each written as compact JSON.
namespace norvo_local_api {

/// The app's own events to the main window.
enum class WindowEvent : std::uint8_t { window_shown, line_lost, line_back };

/// "window.shown", "line.lost" or "line.back".
std::string_view word(WindowEvent e);

/// {"event": word}.
boost::json::object to_value(WindowEvent e);
std::string to_json(WindowEvent e);

/// Output and end of a dock session, written with its members in this order (not sorted).
struct DockData {
    std::uint32_t id = 0;
    std::string data;
};

struct DockExit {
    std::uint32_t id = 0;
    std::optional<std::int32_t> code;  // null when the session ended without an exit status
};

using DockEvent = std::variant<DockData, DockExit>;

/// {"event":"dock.data","id":..,"data":..} or {"event":"dock.exit","id":..,"code":..}.
std::string to_json(DockEvent const& e);

/// {"event":"stage.changed"}, sent by the stage to its own windows.
std::string stage_changed_json();

/// A machine event passed on to the main window: its content unchanged, compact, with the keys
/// of every object in ascending byte order.
std::string relay_event_json(boost::json::value const& event);

}  // namespace norvo_local_api

/*
 * Holds the parts of the AT-SPI mapping that need no bus: decoding state bits, shaping role names
 * and text, sorting D-Bus error names into faults, wording those faults as tool errors, and
 * choosing the accessible frame that belongs to an X window. An error name passes through
 * `fault_of` into a `CallError`, and `action_error` turns that into what the caller sees. The
 * functions keep no state.
 */
#include "eye-x11/atspi.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include <boost/json/object.hpp>

namespace norvo_eye_x11::atspi {

using norvo_tools::ErrorCode;

ToolError permission_error() {
    return ToolError{
        ErrorCode::permission_missing,
        "Accessibility is not available to norvo-helper: this session's AT-SPI bus does not "
        "answer",
        boost::json::object{{"permission", "accessibility"}}};
}

// Bit 40 is bit 8 of word 1. A set too short to hold the bit counts as not having it.
bool has(std::vector<std::uint32_t> const& states, unsigned bit) {
    auto const word = bit / 32;
    return word < states.size() && ((states[word] >> (bit % 32)) & 1u) != 0;
}

std::string role_word(std::optional<std::string> const& role_name) {
    if (!role_name) {
        return "Unknown";
    }
    std::string out;
    bool start = true;
    for (char c : *role_name) {
        if (c == ' ' || c == '-' || c == '_') {
            start = true;
            continue;
        }
        // Only ASCII a to z is raised, so capitals and the bytes of other UTF-8 letters pass
        // unchanged.
        if (start && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        start = false;
        out.push_back(c);
    }
    // A name made only of separators ends up empty too.
    return out.empty() ? "Unknown" : out;
}

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    // The cut is made where the character after the last wanted one begins, so no UTF-8 sequence
    // is split. For "héllo" and limit 2 the third start is at byte 3, which gives "hé".
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            if (count == limit) {
                return std::string(text.substr(0, i));
            }
            ++count;
        }
    }
    return std::string(text);
}

Fault fault_of(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Fault>, 13> table{{
        {"org.freedesktop.DBus.Error.UnknownObject", Fault::gone},
        {"org.freedesktop.DBus.Error.ServiceUnknown", Fault::gone},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", Fault::gone},
        {"org.freedesktop.DBus.Error.NoReply", Fault::timed_out},
        {"org.freedesktop.DBus.Error.Timeout", Fault::timed_out},
        {"org.freedesktop.DBus.Error.TimedOut", Fault::timed_out},
        {"org.freedesktop.DBus.Error.UnknownMethod", Fault::unsupported},
        {"org.freedesktop.DBus.Error.UnknownInterface", Fault::unsupported},
        {"org.freedesktop.DBus.Error.UnknownProperty", Fault::unsupported},
        {"org.freedesktop.DBus.Error.NotSupported", Fault::unsupported},
        {"org.freedesktop.DBus.Error.PropertyReadOnly", Fault::unsupported},
        {"org.freedesktop.DBus.Error.InvalidArgs", Fault::refused},
        {"org.freedesktop.DBus.Error.Disconnected", Fault::closed},
    }};
    // Names must match exactly; one that is not in the table becomes `other`, and its text still
    // reaches the message through `action_error`.
    for (auto const& [text, fault] : table) {
        if (text == name) {
            return fault;
        }
    }
    return Fault::other;
}

ToolError action_error(CallError const& error, std::string_view context) {
    switch (error.fault) {
        // The bus as a whole is gone, so the context of the single element is left out.
        case Fault::closed:
            return permission_error();
        case Fault::unsupported:
            return ToolError{ErrorCode::failed,
                             fmt::format("{}: the element does not support this", context)};
        case Fault::timed_out:
            return ToolError{ErrorCode::timed_out,
                             fmt::format("{}: the app did not answer in time (busy, or it does "
                                         "not expose accessibility)",
                                         context)};
        case Fault::gone:
            return ToolError{
                ErrorCode::element_gone,
                fmt::format("{}: the element is gone; take a new ui_snapshot", context)};
        case Fault::refused:
            return ToolError{ErrorCode::failed,
                             fmt::format("{}: the app refused the value", context)};
        case Fault::other:
            break;
    }
    return ToolError{ErrorCode::failed,
                     fmt::format("{}: accessibility error {}", context, error.name)};
}

std::string_view action_name(tc::UiAction action) {
    switch (action) {
        case tc::UiAction::invoke:
            return "Invoke";
        case tc::UiAction::set_value:
            return "SetValue";
        case tc::UiAction::focus:
            return "Focus";
        case tc::UiAction::toggle:
            return "Toggle";
        case tc::UiAction::expand:
            return "Expand";
        case tc::UiAction::collapse:
            return "Collapse";
        case tc::UiAction::select_text:
            return "SelectText";
    }
    // Answers a value that no case above names.
    return "Act";
}

// Both lists describe the same frames by position, and the result is an index into them. Position
// and size are tried over all frames before a title is considered.
std::optional<std::size_t> match_frame(WindowRef const& window,
                                       std::vector<std::optional<Frame>> const& frames,
                                       std::vector<std::optional<std::string>> const& names) {
    // A difference of 2 pixels passes and one of 3 does not.
    auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) < 3; };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A frame whose extents could not be read is passed over here but can still be found by
        // its name.
        if (auto const& f = frames[i];
            f && near(f->x, window.frame.x) && near(f->y, window.frame.y) &&
            near(f->width, window.frame.width) && near(f->height, window.frame.height)) {
            return i;
        }
    }
    // Without this, an untitled window would match a frame whose name is empty.
    if (window.title.empty()) {
        return std::nullopt;
    }
    std::optional<std::size_t> named;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == window.title) {
            if (named) {
                return std::nullopt;  // two frames of that title: neither is surely the window
            }
            named = i;
        }
    }
    return named;
}

}  // namespace norvo_eye_x11::atspi

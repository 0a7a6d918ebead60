#include "platform/logind_session.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/detail/property_lines.hpp"

namespace norvo_platform {

namespace {

using detail::property_value;

// A whole number from 0 to 4,294,967,295, written in decimal digits only.
std::optional<std::uint32_t> user_id(std::string_view text) {
    std::uint32_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// logind's booleans are "yes" and "no".
std::optional<bool> flag(std::optional<std::string_view> text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    return std::nullopt;
}

}  // namespace

WindowSession classify_logind_session(std::string_view properties, uid_t euid) {
    auto const type = property_value(properties, "Type");
    if (!type) {
        return WindowSession::undetermined;
    }
    if (*type != "x11" && *type != "wayland" && *type != "mir") {
        return WindowSession::absent;
    }

    auto const user_text = property_value(properties, "User");
    auto const user = user_text ? user_id(*user_text) : std::nullopt;
    if (!user || *user != static_cast<std::uint32_t>(euid)) {
        return WindowSession::undetermined;
    }

    auto const state = property_value(properties, "State");
    if (state != "active" && state != "online") {
        return WindowSession::undetermined;
    }

    auto const remote = flag(property_value(properties, "Remote"));
    auto const active = flag(property_value(properties, "Active"));
    if (!remote || !active) {
        return WindowSession::undetermined;
    }
    // logind counts a session without a seat as active, but such a session has no console.
    auto const seat = property_value(properties, "Seat");
    if (*remote || !*active || !seat || seat->empty()) {
        return WindowSession::background;
    }

    return flag(property_value(properties, "LockedHint")) == true ? WindowSession::locked
                                                                  : WindowSession::active;
}

}  // namespace norvo_platform

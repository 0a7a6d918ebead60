#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/os.hpp"

/// The privacy permissions that the machine's tools depend on, one reading of them, and what
/// changed between two readings.
namespace norvo_machine::permissions {

enum class Id : std::uint8_t { screen, accessibility, notifications, automation, full_disk };
enum class State : std::uint8_t { granted, denied, unknown, needs_restart, not_applicable };
enum class Need : std::uint8_t { required, recommended, optional, not_applicable };

inline constexpr std::array<Id, 5> all_ids{Id::screen, Id::accessibility, Id::notifications,
                                           Id::automation, Id::full_disk};

std::string_view word(Id id);
std::string_view word(State state);
std::string_view word(Need need);

/// Exactly one of the five id words, case-sensitive; nothing otherwise.
std::optional<Id> parse_id(std::string_view text);

struct Unlocks {
    std::vector<std::string> risks;
    std::vector<std::string> tools;
    bool operator==(Unlocks const&) const = default;
};

/// One permission of one reading.
struct Permission {
    Id id = Id::screen;
    std::string label;
    std::string why;
    Need need = Need::optional;
    State state = State::unknown;
    std::optional<std::string> detail;
    std::string human_action;
    std::optional<std::string> deep_link;
    Unlocks unlocks;
    std::string holder;
    std::uint64_t checked_at = 0;
    std::uint64_t changed_at = 0;

    /// Every key present, `detail` null when there is none; keys in byte order when printed.
    boost::json::value to_value() const;

    bool operator==(Permission const&) const = default;
};

struct NextAction {
    Id id = Id::screen;
    std::string kind = "open_settings";

    /// {"id": ..., "kind": ...}
    boost::json::value to_value() const;

    bool operator==(NextAction const&) const = default;
};

/// One reading of all five permissions, in id order. Copies are deep: nothing is shared.
struct PermissionList {
    std::vector<Permission> permissions;
    std::string source = "machine";
    std::optional<NextAction> next_action;
    std::uint64_t checked_at = 0;

    /// {"permissions": [...], "next_action": ... or null, "source": ..., "checked_at": ...}
    boost::json::value to_value() const;

    bool operator==(PermissionList const&) const = default;
};

struct Change {
    std::string cause;  // "first_read", "granted", "revoked_while_running" or "changed"
    Id id = Id::screen;
    State old_state = State::unknown;
    State new_state = State::unknown;

    /// The "permission.changed" event data: {"id", "old", "new", "cause"}.
    boost::json::value to_value() const;

    bool operator==(Change const&) const = default;
};

/// The changes from `older` (none before the first reading) to `newer`, in newer's order.
std::vector<Change> diff(std::optional<PermissionList> const& older, PermissionList const& newer);

/// The fixed facts of a permission: label, holder, why, human action, deep link and unlocks.
struct Facts {
    std::string_view label;
    std::string_view holder;
    std::string_view why;
    std::string_view human_action;
    std::string_view deep_link;
    std::vector<std::string_view> risks;
    std::vector<std::string_view> tools;
};

/// The facts as `os` names them: macOS's privacy settings, or the X11 session and AT-SPI.
Facts const& facts(Id id, norvo_platform::Os os = norvo_platform::built_os);

/// The words as texts.
std::vector<std::string> strings(std::vector<std::string_view> const& words);

}  // namespace norvo_machine::permissions

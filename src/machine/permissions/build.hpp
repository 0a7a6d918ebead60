#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "machine/permissions/permission.hpp"
#include "platform/os.hpp"
#include "tools/risk_set.hpp"

namespace norvo_machine::permissions {

/// What one reading is made from.
struct BuildInput {
    norvo_platform::Os os = norvo_platform::built_os;
    /// The backend's words for screen capture and accessibility; none without a backend or
    /// after a failed probe.
    std::optional<std::string> screen_word{};
    std::optional<std::string> accessibility_word{};
    /// Whether a protected folder could be listed (macOS only).
    bool full_disk_spot_check = false;
    norvo_tools::RiskSet risks{};
    std::optional<PermissionList> const* cached = nullptr;
    std::set<Id> const* seen_granted = nullptr;
    std::uint64_t now = 0;
};

/// The reading: state, detail and need of each permission, its fixed facts, the change times
/// carried over from `cached`, and the next action. Linux has no privacy permissions for
/// notifications, automation and full disk access: they are not_applicable there.
PermissionList build(BuildInput const& in);

}  // namespace norvo_machine::permissions

#pragma once

#include <cstdint>
#include <string>

#include "lifecycle/systemctl.hpp"

namespace norvo_machine::enrol {

/// Whether the user's systemd manager lingers: runs from boot and goes on after the last
/// logout, so that a user service enabled for default.target starts with the computer. Asks
/// `loginctl show-user {uid} -p Linger` through `runner`; when loginctl gives no answer, the
/// marker /var/lib/systemd/linger/{user name} decides. Nothing is changed.
bool user_lingers(norvo_lifecycle::setup::CommandRunner const& runner, std::uint32_t uid);

/// The user name the user database records for `uid`, else the number as text.
std::string user_name_of(std::uint32_t uid);

}  // namespace norvo_machine::enrol

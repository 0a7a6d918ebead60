#pragma once

#include <string_view>
#include <sys/types.h>

#include "platform/window_session.hpp"

namespace norvo_platform {

/// Classifies a login session from logind's properties, given as "Key=Value" lines (the output
/// that a SessionSource gives), for the effective user `euid`:
/// - a Type other than x11, wayland or mir is no graphical session: `absent`;
/// - a User other than `euid`, or a State other than active or online (login not finished, or
///   the session closing): `undetermined`;
/// - Remote=yes, Active=no or no Seat: not on the console, `background`;
/// - otherwise LockedHint=yes gives `locked`, and anything else (also no LockedHint) `active`.
/// A property that is needed but missing or malformed gives `undetermined`.
WindowSession classify_logind_session(std::string_view properties, uid_t euid);

}  // namespace norvo_platform

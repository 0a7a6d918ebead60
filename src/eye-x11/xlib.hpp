#pragma once

// Xlib and the extensions the backend uses, with the macros whose short names collide with
// ordinary C++ names taken back; the constants they stood for are below.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace norvo_eye_x11 {

inline constexpr int x_false = False;
inline constexpr int x_true = True;
inline constexpr unsigned long x_none = None;
inline constexpr int x_success = Success;

}  // namespace norvo_eye_x11

#undef Bool
#undef Status
#undef True
#undef False
#undef None
#undef Success
#undef KeyPress
#undef KeyRelease
#undef Always

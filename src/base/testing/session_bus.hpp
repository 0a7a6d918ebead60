#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace norvo_base::testing {

/// Writes `dir`/session-bus.conf, a session bus for dbus-run-session's --config-file that keeps
/// its socket in `dir`: the system's session bus keeps it in /tmp, where a session killed with
/// its test leaves it behind. Services are found as on the system's bus; anyone may own and
/// call anything, as there.
inline std::filesystem::path session_bus_config(std::filesystem::path const& dir) {
    auto const file = dir / "session-bus.conf";
    std::ofstream(file)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><keep_umask/><listen>unix:dir="
        << dir.string()
        << "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return file;
}

}  // namespace norvo_base::testing

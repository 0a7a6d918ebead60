/*
 * Picks out of a block of NAME=value strings the pairs whose names in_base accepts; base runs the
 * same loop over the process's own environ.
 */
#include "exec/childenv.hpp"

#include <array>
#include <cstring>
#include <unistd.h>

#include "base/utf8.hpp"

namespace norvo_exec::childenv {

namespace {

constexpr std::array<std::string_view, 27> names = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TMPDIR",
    "TZ",
    "LANG",
    "LANGUAGE",
    "TERM",
    "COLORTERM",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "USERNAME",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "SYSTEMROOT",
    "WINDIR",
    "COMSPEC",
    "PATHEXT",
    "TEMP",
    "TMP",
};

}  // namespace

bool in_base(std::string_view name) {
    // The listed names are ASCII, so only a prefixed name needs its text checked.
    for (auto n : names) {
        if (name == n) {
            return true;
        }
    }
    // The sizes ask for at least one character after the prefix: "LC_ALL" passes, a bare "LC_" or
    // "XDG_" does not.
    bool prefixed = (name.size() > 3 && name.starts_with("LC_")) ||
                    (name.size() > 4 && name.starts_with("XDG_"));
    return prefixed && norvo_base::utf8::is_valid(name);
}

Env base_of(char const* const* environment) {
    Env out;
    if (environment == nullptr) {
        return out;
    }
    for (auto p = environment; *p != nullptr; ++p) {
        std::string_view entry(*p);
        // The first '=' ends the name, so "LANG=a=b" gives LANG the value "a=b". An entry that
        // starts with '=' has an empty name, which in_base refuses.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        auto name = entry.substr(0, eq);
        if (in_base(name)) {
            // Copies, so the result does not point into the block; repeated names all stay, in
            // order.
            out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
        }
    }
    return out;
}

Env base() { return base_of(environ); }

}  // namespace norvo_exec::childenv

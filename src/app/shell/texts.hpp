/*
 * Keeps the shell's wording that depends on the operating system as compile-time data: one table
 * per system with help lines, page descriptions, manual texts and a list of files. Both tables are
 * built on either system, and the reference `texts` at the end picks one, so code that reads
 * `texts` needs no system check of its own. A new field has to be filled in in both tables, since
 * one left out becomes an empty text.
 */
#pragma once

#include <span>
#include <string_view>

#include "platform/os.hpp"

namespace norvo_app::shell {

/// A file or folder the manual page names, and what it holds.
struct FileNote {
    // The path as a person reads it: `~` is not expanded, so it cannot be opened as it stands, and
    // a trailing slash marks a folder.
    std::string_view path;
    std::string_view what;
};

// The table below views this array through a span, so it must keep static storage; a new entry
// needs no count changed elsewhere.
inline constexpr FileNote macos_files[] = {
    {"~/Library/Application Support/norvo/gui.lock", "Held by the running app"},
    {"~/Library/Application Support/norvo/helper.sock",
     "The app's helper socket, which the machine program asks"},
    {"~/Library/Application Support/norvo/app-state.json", "The window's saved state"},
    {"~/Library/LaunchAgents/example.norvo.app.plist", "The LaunchAgent that starts the app"},
    {"~/.config/norvo-owner/", "Owner tokens, for opening the page signed in"},
    {"~/.config/norvo-agents/", "Agent tokens"},
};

// The app's own socket and the dock's log have no counterpart in the macOS list; the autostart
// entry stands where that list has the LaunchAgent.
inline constexpr FileNote linux_files[] = {
    {"~/.local/share/norvo/gui.lock",
     "Held by the running desktop app; with `--isolated`, in the config folder instead"},
    {"~/.config/norvo/helper.sock", "The app's helper socket, which the machine program asks"},
    {"~/.config/norvo/app.sock", "The app's own socket, by which a second start hands over"},
    {"~/.config/norvo/app-state.json", "The window's saved state"},
    {"~/.config/norvo/dock.log", "The agent dock's log"},
    {"~/.config/autostart/norvo-app.desktop",
     "The autostart entry by which the desktop session starts the app at login; `norvo setup` "
     "writes it, or removes it, as the startup policy in `machine.json` says"},
    {"~/.config/norvo-owner/", "Owner tokens, for opening the page signed in"},
    {"~/.config/norvo-agents/", "Agent tokens"},
};

/// The shell's texts that name the operating system, one column per system.
struct Texts {
    std::string_view help_title;
    std::string_view background_help;
    std::string_view no_ask_help;
    std::string_view machine_label_help;
    std::string_view tools_page;
    std::string_view access_page;
    std::string_view presence_refused;
    std::string_view man_summary;
    // May hold several paragraphs, parted by a newline character; backticks mark commands, options
    // and file names.
    std::string_view man_description;
    // A view and not a copy, so lists of different lengths fit the same field: 6 entries for
    // macOS, 8 for Linux.
    std::span<FileNote const> files;
};

// The initialisers must follow the order of the fields in `Texts`. Neighbouring string pieces are
// joined with nothing between them, so a piece that breaks off between two words ends in its own
// space.
inline constexpr Texts macos_texts{
    .help_title = "norvo on the Mac: tray, window, permissions",
    .background_help =
        "Start the tray/helper without applying the interactive CLI default. The window follows "
        "the typed GUI startup policy from machine.json (what the LaunchAgent runs)",
    .no_ask_help = "Refuse the \"Ask macOS\" calls, whatever the window sends. For scripted runs",
    .machine_label_help = "launchd label of the machine program's service (for Restart agent)",
    .tools_page = "Local tools: the functions declared on this Mac and their approvals",
    .access_page = "Access on this Mac: local limits and the operating system's permissions",
    .presence_refused = "resuming needs Touch ID and will be refused",
    .man_summary = "the Mac app of NORVO: menu bar, window, permissions",
    .man_description =
        "`norvo-app` shows the machine's status, activity, tasks, processes, usage, connections, "
        "local tools and access in a window, and lives in the menu bar. It can sign this Mac in, "
        "pause and resume the machine, and hosts the agent dock.\n"
        "Its LaunchAgent starts it with `--background` at login, as the machine's startup policy "
        "in `machine.json` says.",
    .files = macos_files,
};

// Names polkit, systemd and the autostart entry where the macOS table names Touch ID, launchd and
// the LaunchAgent.
inline constexpr Texts linux_texts{
    .help_title = "norvo desktop app: tray, window, permissions",
    .background_help =
        "Start the tray/helper without applying the interactive CLI default. The window follows "
        "the typed GUI startup policy from machine.json (what the autostart entry that `norvo "
        "setup` writes runs)",
    .no_ask_help =
        "Refuse the calls that would ask the desktop for a permission, whatever the window "
        "sends. For scripted runs",
    .machine_label_help =
        "Name of the machine program's systemd user unit, used in the restart messages",
    .tools_page = "Local tools: the functions declared on this computer and their approvals",
    .access_page = "Access on this computer: local limits and the desktop's permissions",
    .presence_refused = "resuming needs polkit's password prompt and will be refused",
    .man_summary = "the desktop app of NORVO: tray, window, permissions",
    .man_description =
        "`norvo-app` shows the machine's status, activity, tasks, processes, usage, connections, "
        "local tools and access in a window, with an icon in the tray. It can sign this computer "
        "in, pause and resume the machine, and hosts the agent dock.\n"
        "It needs an X11 session, a D-Bus session bus and polkit, which asks for your password "
        "where an action needs a person at this computer. The desktop session starts it with "
        "`--background` at login, through the autostart entry "
        "`~/.config/autostart/norvo-app.desktop` that `norvo setup` writes when the machine's "
        "startup policy in `machine.json` lets the app start on its own; otherwise start it by "
        "hand.",
    .files = linux_files,
};

// Chosen at compile time and bound by reference, so no table is copied. Only `Os::macos` takes the
// macOS table; every other value gets the Linux one.
inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_app::shell

#pragma once

#include <string_view>

#include "platform/os.hpp"

namespace norvo_app_host {

/// The host's texts that name the operating system, one column per system. An empty text means
/// the system has no such thing, and the page is offered nothing for it.
struct Texts {
    // Permission cards.
    std::string_view open_settings;  // the button that opens the settings page of a card
    std::string_view ask;            // the button that has the system ask for a permission
    std::string_view hint_spot_check_failed;
    std::string_view hint_not_reported;
    std::string_view hint_never_asked_or_denied;
    std::string_view hint_helper_down;  // the machine cannot reach the desktop helper
    std::string_view banner_vanished;   // {} is the list of ids
    std::string_view banner_signature;
    // Presence and the refusals around it.
    std::string_view presence_needs;  // "{label} needs …"
    std::string_view here;            // where "Resume agents on …" acts
    std::string_view settings_refused;
    std::string_view not_installed;
    // The control socket: nothing listens there.
    std::string_view machine_down;
};

inline constexpr Texts macos_texts{
    .open_settings = "Open System Settings",
    .ask = "Ask macOS",
    .hint_spot_check_failed =
        "macOS has no way to ask for this. norvo could not read a "
        "protected file; this is only a spot check.",
    .hint_not_reported =
        "macOS does not report this one. It is asked for the first time an agent needs it.",
    .hint_never_asked_or_denied =
        "macOS does not say whether this was never asked or refused. "
        "Press Ask macOS; if no prompt appears, open System Settings.",
    .hint_helper_down = "The part of norvo that reads this is not running.",
    .banner_vanished =
        "These were granted before and are not now: {}. macOS drops a grant when "
        "the app's signature or place changes, and Sequoia asks about Screen "
        "Recording again about once a month. Grant them again in Permissions.",
    .banner_signature =
        "macOS keeps permissions against the signature, so the ones you granted "
        "may be gone. Check Permissions and grant them again.",
    .presence_needs = "Touch ID or your password",
    .here = "this Mac",
    .settings_refused = "only System Settings links are opened",
    .not_installed = "The norvo program is not installed yet: open NORVO from Applications again",
    .machine_down = "The machine program is not running yet, or it is still starting.",
};

inline constexpr Texts linux_texts{
    .open_settings = "",
    .ask = "",
    .hint_spot_check_failed = "norvo could not read a protected file; this is only a spot check.",
    .hint_not_reported = "This system does not report this one.",
    .hint_never_asked_or_denied =
        "The desktop helper cannot use this. Start the norvo desktop app in an X11 session, "
        "with the accessibility bus (AT-SPI) switched on.",
    .hint_helper_down =
        "Not confirmed: the machine program cannot reach this app's desktop helper. The helper "
        "answers only inside a graphical login session of your own, so this happens on a "
        "virtual or remote display, or while the app runs with --no-helper. Open norvo in your "
        "own desktop session; it then confirms this by itself within seconds.",
    .banner_vanished =
        "These were granted before and are not now: {}. Check that the norvo "
        "desktop app runs in an X11 session with the accessibility bus (AT-SPI) "
        "switched on.",
    .banner_signature = "norvo's program changed since it was last checked. Check Permissions.",
    .presence_needs = "your password in polkit's prompt",
    .here = "this computer",
    .settings_refused = "this system has no settings links to open",
    .not_installed =
        "The norvo program is not installed yet: install it as ~/.local/bin/norvo, "
        "then open the desktop app again",
    .machine_down =
        "The machine program is not answering (it has stopped, or it is still starting): run "
        "systemctl --user start norvo-machine, or press Restart the machine program in the app.",
};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_app_host

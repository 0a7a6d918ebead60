#pragma once

#include <string_view>

#include "platform/os.hpp"

namespace norvo_app::shell {

/// The shell's texts that name the operating system, one column per system.
struct Texts {
    std::string_view help_title;
    std::string_view background_help;
    std::string_view no_ask_help;
    std::string_view machine_label_help;
    std::string_view tools_page;
    std::string_view access_page;
    std::string_view presence_refused;
};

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
};

inline constexpr Texts linux_texts{
    .help_title = "norvo desktop app: tray, window, permissions",
    .background_help =
        "Start the tray/helper without applying the interactive CLI default. The window follows "
        "the typed GUI startup policy from machine.json (what the norvo-app systemd user service "
        "runs)",
    .no_ask_help =
        "Refuse the calls that would ask the desktop for a permission, whatever the window "
        "sends. For scripted runs",
    .machine_label_help =
        "Name of the machine program's systemd user unit, used in the restart messages",
    .tools_page = "Local tools: the functions declared on this computer and their approvals",
    .access_page = "Access on this computer: local limits and the desktop's permissions",
    .presence_refused = "resuming needs polkit's password prompt and will be refused",
};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_app::shell

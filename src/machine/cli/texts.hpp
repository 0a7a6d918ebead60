#pragma once

#include <string_view>

#include "platform/os.hpp"

namespace norvo_machine::cli {

/// The help texts that name the operating system, one column per system.
struct Texts {
    std::string_view pair_about;
    std::string_view pair_key_help;
    std::string_view setup_about;
    std::string_view uninstall_about;
    std::string_view key_where_help;
    bool macos_commands_shown;  // the keychain and launchd commands
};

inline constexpr Texts macos_texts{
    .pair_about =
        "Pair a client (an SDK key, the Mac app) with this machine: calls it seals may "
        "use the whole ceiling (`ceiling.json`), without its `unpaired_off` part",
    .pair_key_help = "The client's public key (base64url), as the SDK or the Mac app shows it",
    .setup_about =
        "Set this computer up as a machine: accept the terms, sign it in with your NORVO account "
        "(your email and the code from the letter; a new address makes an account), and start it "
        "with the computer (at login on macOS, as a systemd user service on Linux). Run it again "
        "any time; what is in place stays",
    .uninstall_about =
        "Remove NORVO from this computer for this user: its services, the app, its folders, the "
        "machine's keys (on a Mac also in the keychain), and this program. Prints the plan and "
        "asks once; refuses while NORVO runs outside a service it stops. Tokens in "
        "~/.config/norvo-owner and norvo-agents stay",
    .key_where_help =
        "Also print where the keys live (the keychain or the files) and the key's fingerprint",
    .macos_commands_shown = true,
};

inline constexpr Texts linux_texts{
    .pair_about =
        "Pair a client (an SDK key, the desktop app) with this machine: calls it seals "
        "may use the whole ceiling (`ceiling.json`), without its `unpaired_off` part",
    .pair_key_help = "The client's public key (base64url), as the SDK or the desktop app shows it",
    .setup_about =
        "Set this computer up as a machine: accept the terms, sign it in with your NORVO account "
        "(your email and the code from the letter; a new address makes an account), and start it "
        "with the computer as a systemd user service. Run it again any time; what is in place "
        "stays",
    .uninstall_about =
        "Remove NORVO from this computer for this user: its services, the app, its folders, the "
        "machine's keys, and this program. Prints the plan and asks once; refuses while NORVO "
        "runs outside a service it stops. Tokens in ~/.config/norvo-owner and norvo-agents stay",
    .key_where_help = "Also print where the key files live and the key's fingerprint",
    .macos_commands_shown = false,
};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_machine::cli

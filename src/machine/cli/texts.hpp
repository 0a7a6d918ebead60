#pragma once

#include <span>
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

/// A file or folder the manual page names, and what it holds.
struct FileNote {
    std::string_view path;
    std::string_view what;
};

inline constexpr FileNote macos_files[] = {
    {"~/Library/Application Support/norvo/",
     "The config folder: the machine's keys, `machine.json`, `ceiling.json`, the paired "
     "clients, the journal and the running program's `control.sock`"},
    {"~/Library/LaunchAgents/example.norvo.machine.plist",
     "The LaunchAgent that starts the machine at login"},
    {"~/.config/norvo-owner/", "Owner tokens"},
    {"~/.config/norvo-agents/", "Agent tokens"},
};

inline constexpr FileNote linux_files[] = {
    {"~/.config/norvo/",
     "The config folder (under `$XDG_CONFIG_HOME` when that is set): the machine's keys, "
     "`machine.json`, `ceiling.json`, the paired clients, the journal and the running program's "
     "`control.sock`"},
    {"~/.config/norvo/machine.json", "Connection, name and startup policy"},
    {"~/.config/norvo/ceiling.json", "The ceiling: what agents may do on this computer"},
    {"~/.config/norvo/control.sock", "The running program's local control socket"},
    {"~/.config/systemd/user/norvo-machine.service",
     "The systemd user service that `norvo setup` writes"},
    {"~/.config/norvo-owner/", "Owner tokens"},
    {"~/.config/norvo-agents/", "Agent tokens"},
};

inline constexpr Texts const& texts =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_texts : linux_texts;

}  // namespace norvo_machine::cli

namespace norvo_machine::cli {

inline constexpr std::span<FileNote const> files =
    norvo_platform::built_os == norvo_platform::Os::macos ? std::span<FileNote const>(macos_files)
                                                          : std::span<FileNote const>(linux_files);

}  // namespace norvo_machine::cli

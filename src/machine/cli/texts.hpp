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
    {"~/.config/norvo/capabilities/",
     "Your local tools: a capability file `ALIAS.json` each, beside a folder `ALIAS/` with the "
     "programs it runs. The file is JSON with `schema_version` 1, an `id`, the `alias`, `kind` "
     "\"local\" and `tools`, each with a `name` (a to z, 0 to 9 and _), a `description`, the "
     "`risk` class it needs and a `transport`: `kind` \"process\" and `argv`, whose program lies "
     "in the folder (a relative path) or in your home, and is no shell. Optional: "
     "`timeout_secs` (30), `concurrency` (1), `max_output_bytes` (65536), `input` (a JSON Schema "
     "of the arguments), `cwd`, `env` and `pin`. A minimal file, weather.json beside the "
     "program weather/now: `{\"schema_version\": 1, \"id\": \"my-weather\", \"alias\": "
     "\"weather\", \"kind\": \"local\", \"tools\": [{\"name\": \"weather_now\", "
     "\"description\": \"Says the weather outside\", \"risk\": \"read\", \"transport\": "
     "{\"kind\": \"process\", \"argv\": [\"now\"]}}]}`"},
    {"~/.config/systemd/user/norvo-machine.service",
     "The systemd user service that `norvo setup` writes"},
    {"~/.config/autostart/norvo-app.desktop",
     "The autostart entry by which the desktop session starts `norvo-app`; `norvo setup` writes "
     "it, or removes it, as the startup policy in `machine.json` says"},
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

#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "machine/config/policy.hpp"

namespace norvo_machine::enrol {

/// The XDG autostart entry by which the desktop session starts the desktop app on Linux:
/// `autostart/norvo-app.desktop` in the user's config folder (the parent of the canonical
/// norvo config folder, `~/.config` or $XDG_CONFIG_HOME).
inline constexpr std::string_view app_autostart_name = "norvo-app.desktop";

std::filesystem::path app_autostart_path(std::filesystem::path const& canonical_config);

/// Why the startup policy keeps the app from starting on its own: "gui.enabled is false",
/// "gui.autostart is false" or "gui.launch is manual"; nothing when it starts with the session.
std::optional<std::string_view> app_start_refusal(config::GuiPolicy const& gui);

/// The entry's text: it runs `app --background --config-dir {config}`. Fails with a sentence
/// for a path the entry's Exec line cannot hold as one word (not absolute, not UTF-8, a space,
/// a quote, a control character, `\`, `%`, `$` or a backquote).
std::expected<std::string, std::string> render_app_autostart(std::filesystem::path const& app,
                                                             std::filesystem::path const& config);

/// The desktop app as installed beside the program `norvo` (its resolved path), with the links
/// of its own name resolved: the program the machine knows as its app.
std::filesystem::path app_beside(std::filesystem::path const& norvo);

/// What the set-up did about the entry, for its App line.
struct AppStart {
    bool warning = false;
    std::string line;
};

/// Writes the entry (mode 0644, replaced whole) when the policy starts the app and `app` is an
/// installed program, and removes an entry of ours when the policy keeps the app from starting
/// on its own. `canonical_config` is the canonical norvo config folder; `config` the absolute
/// folder the app is given.
AppStart apply_app_autostart(config::GuiPolicy const& gui, std::filesystem::path const& app,
                             std::filesystem::path const& canonical_config,
                             std::filesystem::path const& config);

}  // namespace norvo_machine::enrol

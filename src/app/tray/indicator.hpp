#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "app/host/ev.hpp"
#include "app/shell/loop.hpp"

/// The tray as a desktop status item (AppIndicator over D-Bus) with a GTK menu. Main thread
/// only, after GTK is initialised.
namespace norvo_app::tray {

/// The private folder beside gui.lock that the icons are written to: `data`/tray, made 0700,
/// never through a link and never someone else's.
std::expected<std::filesystem::path, std::string> icon_folder(std::filesystem::path const& data);

/// Writes `rgba` (rows top to bottom) as a PNG file, replacing `path` in one rename.
std::expected<void, std::string> write_png(std::filesystem::path const& path,
                                           std::span<std::uint8_t const> rgba, std::uint32_t width,
                                           std::uint32_t height);

/// Whether the GTK theme counts as dark: its name holds "dark" in any case, or dark is
/// preferred.
bool gtk_prefers_dark();

/// Builds the menu of the loop's items (clicks post `ev::Menu` with the item's identifier
/// through `proxy`) and the status item with the grey icon, the title "norvo" and the icons in
/// `data`/tray. While the desktop's watcher is on the session bus but has not taken the item,
/// the item is made again after 5 s, then after waits doubling up to a minute, five times at
/// most; each time is told on `err`.
std::expected<shell::loop::TrayPtr, std::string> make_indicator(
    std::shared_ptr<norvo_app_host::Proxy> proxy, std::string const& version_line,
    std::filesystem::path const& data, std::ostream& err = std::cerr);

}  // namespace norvo_app::tray

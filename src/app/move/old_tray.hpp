#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/move/tools.hpp"

/// Clears away what the older menu-bar program left behind: its login item, program, lock
/// file, pairing and client key.
namespace norvo_app::move::old_tray {

inline constexpr std::string_view label = "example.norvo.menubar";
inline constexpr std::string_view key_file = "menubar-client.key";

/// Every place the step looks at; all paths absolute.
struct Places {
    std::filesystem::path plist;
    std::filesystem::path program;
    std::optional<std::filesystem::path> lock;  // none when gui.lock's path has no folder
    std::filesystem::path config;

    /// The places for a home folder, the gui.lock path and the config folder.
    static Places of(std::filesystem::path const& home, std::filesystem::path const& gui_lock,
                     std::filesystem::path const& config);
};

/// Removes every trace there is and gives what was removed, in order. Never fails.
std::vector<std::string> remove(Places const& places, std::uint32_t uid, ToolPaths const& tools);

/// Removes them and prints one "norvo-app: removed the old menu-bar program's {}" line each.
void clean_up(Places const& places, std::uint32_t uid, ToolPaths const& tools, std::ostream& err);

}  // namespace norvo_app::move::old_tray

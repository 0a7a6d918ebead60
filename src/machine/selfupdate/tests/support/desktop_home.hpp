#pragma once

#include <filesystem>

#include "machine/selfupdate/accept.hpp"
#include "platform/facts.hpp"
#include "update-macos/desktop.hpp"

namespace norvo_machine::selfupdate::fixture {

/// A person's home below `root` whose config folder is `config`, with the system's app and
/// agent folders under `root/system`: the layout decision looks nowhere else.
struct DesktopHome {
    norvo_platform::Facts facts{};
    norvo_update_macos::desktop::SystemFolders system{};

    DesktopHome(std::filesystem::path const& root, std::filesystem::path const& config) {
        facts.home = root;
        facts.dirs.config = config;
        facts.dirs.canonical = config;
        system.applications = root / "system" / "Applications";
        system.launch_agents = root / "system" / "LaunchAgents";
    }

    /// Where the service's program is placed: ~/.local/bin/norvo.
    std::filesystem::path placed() const { return *facts.home / ".local" / "bin" / "norvo"; }

    /// The installed app a desktop layout has: ~/Applications/norvo.app.
    std::filesystem::path app() const { return *facts.home / "Applications" / "norvo.app"; }

    Layout layout() const {
        return [facts = facts, system = system](std::filesystem::path const& program) {
            return norvo_update_macos::desktop::install_kind_for(facts, program, system);
        };
    }
};

}  // namespace norvo_machine::selfupdate::fixture

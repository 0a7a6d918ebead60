#include "tools/floor.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using norvo_tools::floor::fixed_places;
using norvo_tools::floor::write_floor;

TEST(WriteFloor, NamesThePlaceEachPathLiesIn) {
    std::filesystem::path const home = "/home/ana";
    std::filesystem::path const machine = "/home/ana/.config/norvo";

    struct Case {
        std::string_view path;
        bool with_machine;
        std::optional<std::string_view> reason;
    };

    Case const cases[] = {
        {"/etc", false, "/etc"},
        {"/etc/hosts", false, "/etc"},
        {"//etc/./hosts/", false, "/etc"},
        {"/etcetera", false, std::nullopt},
        {"/ETC/hosts", false, std::nullopt},
        {"/private/etc/hosts", false, "/private/etc"},
        {"/Library/Keychains/System.keychain", false, "/Library/Keychains"},
        {"/home/ana/.config/norvo/.git/config", true, "the machine's own folder"},
        {"/home/ana/.config/norvo/.git/config", false, ".git"},
        {"/home/ana/p/.git/hooks/pre-commit", false, ".git"},
        {"/srv/repo/.git/config", false, ".git"},
        {"/home/ana/p/.gitignore", false, std::nullopt},
        {"/home/ana/p/.github/ci.yml", false, std::nullopt},
        {"/tmp/x/.mcp.json", false, ".mcp.json"},
        {"/home/ana/.ssh/config", false, ".ssh"},
        {"/home/ana/.SSH/config", false, std::nullopt},
        {"/home/ana/.ssh/.git/x", false, ".git"},
        {"/home/ana/.claude/settings.json", false, ".claude"},
        {"/home/ana/.claude.json", false, ".claude.json"},
        {"/home/ana/.claude.json.bak", false, std::nullopt},
        {"/home/ana/.bashrc.d/x", false, std::nullopt},
        {"/home/ana/.zshrc", false, ".zshrc"},
        {"/home/ana", false, std::nullopt},
        {"/home/bob/.ssh/config", false, std::nullopt},
        {"/home/ana/.config/systemd/user/norvo-machine.service", false, ".config/systemd/user"},
        {"/home/ana/Library/LaunchAgents/x.plist", false, "Library/LaunchAgents"},
        {"/home/ana/.local/bin/norvo", false, ".local/bin/norvo"},
        {"/home/ana/.local/bin/other", false, ".local/bin"},
        {"/home/ana/.local/binx/other", false, std::nullopt},
        {"/home/ana/src/app/main.c", false, std::nullopt},
        // Keys, and the places where a written file becomes a command run later.
        {"/home/ana/.local/share/keyrings/login.keyring", false, ".local/share/keyrings"},
        {"/home/ana/.local/share/keyringsx", false, std::nullopt},
        {"/home/ana/.gnupg/gpg-agent.conf", false, ".gnupg"},
        {"/home/ana/.aws/config", false, ".aws"},
        {"/home/ana/.config/gh/config.yml", false, ".config/gh"},
        {"/home/ana/.config/norvo-dev/identity", false, ".config/norvo*"},
        {"/home/ana/.config/user-dirs.dirs", false, ".config/user-dirs.dirs"},
        {"/home/ana/.config/environment.d/50-x.conf", false, ".config/environment.d"},
        {"/home/ana/.config/systemd/user.conf", false, ".config/systemd"},
        {"/home/ana/.config/systemd", false, ".config/systemd"},
        {"/home/ana/.config/systemdx/a", false, std::nullopt},
        {"/home/ana/.local/share/systemd/user/x.service", false, ".local/share/systemd"},
        {"/run/user/1000/systemd/transient/x.service", false, "/run/user/*/systemd"},
        {"/run/user/1000/bus", false, std::nullopt},
        {"/home/ana/.bash_login", false, ".bash_login"},
        {"/home/ana/.bash_logout", false, ".bash_logout"},
        {"/home/ana/.zlogin", false, ".zlogin"},
        {"/home/ana/.zshrc.zwc", false, ".zshrc.zwc"},
        {"/home/ana/.zcompdump-ana-5.9", false, ".zcompdump*"},
        {"/home/ana/.config/fish/conf.d/x.fish", false, ".config/fish"},
        {"/home/ana/.pam_environment", false, ".pam_environment"},
        {"/home/ana/.xsessionrc", false, ".xsessionrc"},
        {"/home/ana/.config/git/config", false, ".config/git"},
        {"/home/ana/.config/autostart/x.desktop", false, ".config/autostart"},
        {"/home/ana/.local/share/applications/x.desktop", false, ".local/share/applications"},
        {"/home/ana/.config/gnome-mimeapps.list", false, ".config/*-mimeapps.list"},
        {"/home/ana/.config/mimeapps.list.old", false, std::nullopt},
        {"/home/ana/.local/share/dbus-1/services/x.service", false, ".local/share/dbus-1"},
        {"/home/ana/.local/share/thumbnailers/x.thumbnailer", false, ".local/share/thumbnailers"},
        {"/home/ana/.local/share/claude/versions/1/claude", false, ".local/share/claude"},
        {"/home/ana/.npm-global/lib/node_modules/x/cli.js", false, ".npm-global"},
        {"/home/ana/.nvm/versions/node/v20/bin/codex", false, ".nvm"},
        {"/home/ana/bin/tool", false, "bin"},
        {"/home/ana/src/bin/tool", false, std::nullopt},
        {"/usr/local/bin/claude", false, "/usr/local/bin"},
        // Login places that run what they hold, and an agent's project settings anywhere.
        {"/home/ana/.bash_completion", false, ".bash_completion"},
        {"/home/ana/.local/share/bash-completion/completions/git", false,
         ".local/share/bash-completion"},
        {"/home/ana/.cargo/env", false, ".cargo/env*"},
        {"/home/ana/.cargo/env.fish", false, ".cargo/env*"},
        {"/home/ana/.cargo/registry/x", false, std::nullopt},
        {"/home/ana/.deno/env", false, ".deno/env"},
        {"/home/ana/.ghcup/env", false, ".ghcup/env"},
        {"/home/ana/.sdkman/bin/sdkman-init.sh", false, ".sdkman/bin/sdkman-init.sh"},
        {"/home/ana/.sdkman/tmp/x", false, std::nullopt},
        {"/home/ana/.Xclients", false, ".Xclients"},
        {"/home/ana/.config/containers/systemd/x.container", false, ".config/containers/systemd"},
        {"/home/ana/.config/containers/registries.conf", false, std::nullopt},
        {"/home/ana/.config/autostart-scripts/x.sh", false, ".config/autostart-scripts"},
        {"/home/ana/.local/share/gnome-shell/extensions/x@y/extension.js", false,
         ".local/share/gnome-shell/extensions"},
        {"/home/ana/work/proj/.claude/settings.json", false, ".claude"},
        {"/srv/proj/.codex/config.toml", false, ".codex"},
        {"/home/ana/work/proj/.claudex/x", false, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto r = write_floor(c.path, home, c.with_machine ? std::optional(machine) : std::nullopt);
        EXPECT_EQ(r, c.reason);
    }
}

TEST(WriteFloor, ThePlacesTheOwnersSetUpMovesJoinIt) {
    std::filesystem::path const home = "/home/ana";
    norvo_tools::floor::Moved const moved{
        .config = "/home/ana/.cfg",
        .data = "/home/ana/.data",
        .zdotdir = "/home/ana/.config/zsh",
        .search = {"/home/ana/go/bin", "/home/ana/.local/share/pnpm", "/home/ana"},
    };
    auto const extra = norvo_tools::floor::moved_places(home, moved);

    struct Case {
        std::string_view path;
        std::optional<std::string_view> reason;
    };

    Case const cases[] = {
        {"/home/ana/.cfg/systemd/user/x.service", ".config/systemd/user"},
        {"/home/ana/.cfg/autostart/x.desktop", ".config/autostart"},
        {"/home/ana/.cfg/gnome-mimeapps.list", ".config/*-mimeapps.list"},
        {"/home/ana/.cfg/notes.txt", std::nullopt},
        {"/home/ana/.data/applications/x.desktop", ".local/share/applications"},
        {"/home/ana/.data/keyrings/login.keyring", ".local/share/keyrings"},
        {"/home/ana/.data/other", std::nullopt},
        {"/home/ana/.config/zsh/.zshrc", ".zshrc"},
        {"/home/ana/.config/zsh/.zcompdump-ana-5.9", ".zcompdump*"},
        {"/home/ana/.config/zsh/plugins.zsh", std::nullopt},
        {"/home/ana/go/bin/ls", "a folder on the login search path"},
        {"/home/ana/.local/share/pnpm/git", "a folder on the login search path"},
        // A search folder that is the home would put all of it on the floor.
        {"/home/ana/notes.txt", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(write_floor(c.path, home, std::nullopt, extra), c.reason);
    }
    EXPECT_EQ(norvo_tools::floor::held_place("/home/ana/.cfg", home, extra),
              ".config/gh");  // the first moved place that the folder holds
    // The defaults move nothing.
    EXPECT_TRUE(norvo_tools::floor::moved_places(home, {.config = "/home/ana/.config",
                                                        .data = "/home/ana/.local/share",
                                                        .zdotdir = "/home/ana",
                                                        .search = {}})
                    .empty());
}

TEST(WriteFloor, HomeNamesAreTheTablesPlacesUpToAWildcard) {
    auto names = norvo_tools::floor::home_names("/home/ana");
    auto has = [&](std::string_view n) {
        return std::find(names.begin(), names.end(), std::filesystem::path(n)) != names.end();
    };
    EXPECT_TRUE(has("/home/ana/.bashrc"));
    EXPECT_TRUE(has("/home/ana/.aws"));
    EXPECT_TRUE(has("/home/ana/.config/systemd/user"));
    EXPECT_TRUE(has("/home/ana/.cargo"));   // from .cargo/env*
    EXPECT_TRUE(has("/home/ana/.config"));  // from .config/norvo*
    EXPECT_FALSE(has("/home/ana"));
    EXPECT_FALSE(has("/home/ana/.zcompdump*"));
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each once";
}

TEST(WriteFloor, NamesAPlaceAFolderHolds) {
    std::filesystem::path const home = "/home/ana";

    struct Case {
        std::string_view folder;
        std::optional<std::string_view> place;
    };

    Case const cases[] = {
        {"/home/ana/.config", ".config/gh"},
        {"/home/ana/.config/systemd", ".config/systemd/user"},
        {"/home/ana/.config/systemd/user", std::nullopt},
        {"/home/ana/.local/share", ".local/share/keyrings"},
        {"/home/ana/.local", ".local/share/keyrings"},
        {"/home/ana/.configx", std::nullopt},
        {"/home/ana/src", std::nullopt},
        {"/run/user/1000", "/run/user/*/systemd"},
        {"/run/user/1000/systemd", std::nullopt},
        {"/usr/local", "/usr/local/bin"},
        {"/private", "/private/etc"},
        {"/srv/data", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.folder));
        EXPECT_EQ(norvo_tools::floor::held_place(c.folder, home), c.place);
    }
}

TEST(WriteFloor, FixedPlacesAreTheFifteenInOrder) {
    auto places = fixed_places("/home/ana");
    ASSERT_EQ(places.size(), 15u);
    EXPECT_EQ(places.front(), "/home/ana/.ssh");
    EXPECT_EQ(places[3], "/home/ana/Library/Keychains");
    EXPECT_EQ(places[11], "/home/ana/.claude.json");
    EXPECT_EQ(places[12], "/etc");
    EXPECT_EQ(places.back(), "/Library/Keychains");
}

}  // namespace

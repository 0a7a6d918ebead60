#include "tools/floor.hpp"

#include <algorithm>
#include <array>

namespace norvo_tools::floor {

namespace {

// The components of a path: "/" first for an absolute one, then every segment but empty ones
// and ".".
class Components {
public:
    explicit Components(std::string_view p) : p_(p) {}

    std::optional<std::string_view> next() {
        if (!started_) {
            started_ = true;
            if (!p_.empty() && p_[0] == '/') {
                return std::string_view("/");
            }
        }
        while (i_ < p_.size()) {
            while (i_ < p_.size() && p_[i_] == '/') {
                ++i_;
            }
            std::size_t start = i_;
            while (i_ < p_.size() && p_[i_] != '/') {
                ++i_;
            }
            std::string_view segment = p_.substr(start, i_ - start);
            if (!segment.empty() && segment != ".") {
                return segment;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view p_;
    std::size_t i_ = 0;
    bool started_ = false;
};

// Whether the component `got` is `want`; a table's `want` may start or end with one "*",
// standing for any text there.
bool same(std::string_view want, std::string_view got, bool glob) {
    if (glob && !want.empty() && want.back() == '*') {
        return got.starts_with(want.substr(0, want.size() - 1));
    }
    if (glob && !want.empty() && want.front() == '*') {
        return got.ends_with(want.substr(1));
    }
    return got == want;
}

// Whether the components of `place` lead those of `path`; `rest` is then left at the
// remaining components of `path`.
bool lies_in(std::string_view path, std::string_view place, bool glob, Components* rest = nullptr) {
    Components a(path);
    Components b(place);
    while (auto want = b.next()) {
        auto got = a.next();
        if (!got || !same(*want, *got, glob)) {
            return false;
        }
    }
    if (rest != nullptr) {
        *rest = a;
    }
    return true;
}

// Whether the remaining components of `rest` are exactly those of `relative` (or begin with
// them, for a folder).
bool matches(Components rest, std::string_view relative, bool folder) {
    Components want(relative);
    while (auto w = want.next()) {
        auto got = rest.next();
        if (!got || !same(*w, *got, true)) {
            return false;
        }
    }
    return folder || !rest.next();
}

// Whether the place `place` lies deeper than the folder whose remaining components are
// `folder`.
bool holds(Components folder, std::string_view place) {
    Components want(place);
    while (auto f = folder.next()) {
        auto w = want.next();
        if (!w || !same(*w, *f, true)) {
            return false;
        }
    }
    return want.next().has_value();
}

constexpr std::string_view machine_reason = "the machine's own folder";
constexpr std::array<std::string_view, 3> system_folders{"/etc", "/private/etc",
                                                         "/Library/Keychains"};
// Names that are on the floor wherever they stand: a project's agent settings and hooks, and
// its repository's hooks and configuration.
constexpr std::array<std::string_view, 4> names_anywhere{".mcp.json", ".git", ".claude", ".codex"};

enum class Kind : bool { file, folder };

struct Place {
    std::string_view place;
    Kind kind;
};

// Outside the home, the places where a write becomes a command run later.
constexpr Place other_places[] = {
    {"/run/user/*/systemd", Kind::folder},         // runtime and transient user units
    {"/usr/local/bin", Kind::folder},              // agents' programs
    {"/snap/bin", Kind::folder},                   // agents' programs
    {"/home/linuxbrew/.linuxbrew", Kind::folder},  // agents' programs and their packages
    {"/opt/homebrew", Kind::folder},               // agents' programs and their packages
};

// Home-relative places: every secret place and the agents' settings, then every place that
// something runs without being asked to: shells at start-up, the login session, the user's
// service manager, the desktop, and the programs the machine and its agents start. First
// match wins.
constexpr Place home_places[] = {
    {".ssh", Kind::folder},                   // keys; rc and authorized_keys run commands
    {".claude", Kind::folder},                // agent settings and hooks
    {".codex", Kind::folder},                 // agent settings
    {"Library/Keychains", Kind::folder},      // keys
    {".local/share/keyrings", Kind::folder},  // keys
    {".gnupg", Kind::folder},                 // keys; gpg-agent.conf names programs to run
    {".aws", Kind::folder},                   // keys; config may name a command to run
    {".azure", Kind::folder},                 // keys
    {".kube", Kind::folder},                  // keys; config may name a command to run
    {".docker", Kind::folder},                // keys; config names helpers to run
    {".netrc", Kind::file},                   // passwords
    {".password-store", Kind::folder},        // passwords and their extensions
    {".git-credentials", Kind::file},         // passwords
    {".config/gh", Kind::folder},             // keys; aliases run shell lines
    {".config/op", Kind::folder},             // keys
    {".config/gcloud", Kind::folder},         // keys
    {".config/norvo*", Kind::folder},         // this program's other folders and keys
    {".claude.json", Kind::file},             // agent settings
    {".gitconfig", Kind::file},               // hooks, pager and filters git runs
    {".config/git", Kind::folder},            // the same, where git also looks
    // Shells at start-up and at logout.
    {".bashrc", Kind::file},                         // bash, interactive
    {".bash_profile", Kind::file},                   // bash, login
    {".bash_login", Kind::file},                     // bash, login without .bash_profile
    {".bash_logout", Kind::file},                    // bash, at logout
    {".bash_aliases", Kind::file},                   // sourced by the system's .bashrc
    {".profile", Kind::file},                        // sh and bash, login; display managers
    {".zshenv", Kind::file},                         // zsh, every start
    {".zprofile", Kind::file},                       // zsh, login
    {".zshrc", Kind::file},                          // zsh, interactive
    {".zlogin", Kind::file},                         // zsh, login
    {".zlogout", Kind::file},                        // zsh, at logout
    {".zshenv.zwc", Kind::file},                     // zsh reads a newer compiled form first
    {".zprofile.zwc", Kind::file},                   // the same
    {".zshrc.zwc", Kind::file},                      // the same
    {".zlogin.zwc", Kind::file},                     // the same
    {".zlogout.zwc", Kind::file},                    // the same
    {".zcompdump*", Kind::file},                     // sourced by zsh's completion start-up
    {".kshrc", Kind::file},                          // ksh, interactive
    {".mkshrc", Kind::file},                         // mksh, interactive
    {".cshrc", Kind::file},                          // csh and tcsh, every start
    {".tcshrc", Kind::file},                         // tcsh, every start
    {".login", Kind::file},                          // csh and tcsh, login
    {".logout", Kind::file},                         // csh and tcsh, at logout
    {".config/fish", Kind::folder},                  // fish: config, conf.d, functions
    {".bash_completion", Kind::file},                // bash-completion, interactive
    {".local/share/bash-completion", Kind::folder},  // bash-completion's own completions
    // Files that language installers have the shells' start-up files source.
    {".cargo/env*", Kind::file},                 // rustup: env, env.fish, env.nu
    {".deno/env", Kind::file},                   // deno
    {".ghcup/env", Kind::file},                  // ghcup
    {".sdkman/bin/sdkman-init.sh", Kind::file},  // sdkman
    // The login session.
    {".pam_environment", Kind::file},            // PAM sets it at login (LD_PRELOAD)
    {".xprofile", Kind::file},                   // display managers, at login
    {".xsessionrc", Kind::file},                 // the X session script, at login
    {".xsession", Kind::file},                   // the X session script runs it
    {".xinitrc", Kind::file},                    // startx runs it
    {".xserverrc", Kind::file},                  // startx runs it as the server
    {".xinputrc", Kind::file},                   // the input method set-up, at login
    {".Xclients", Kind::file},                   // xinit's and the X session's fallback
    {".config/plasma-workspace", Kind::folder},  // env and shutdown scripts
    {".config/user-dirs.dirs", Kind::file},      // sourced by the user folders' shell helper
    // The user's service manager.
    {".config/systemd/user", Kind::folder},        // units, this machine's own among them
    {".config/systemd", Kind::folder},             // user.conf and its environment
    {".config/environment.d", Kind::folder},       // every user service's environment
    {".local/share/systemd", Kind::folder},        // units in the data folder
    {".config/containers/systemd", Kind::folder},  // containers the generator makes units of
    // The desktop.
    {".config/autostart", Kind::folder},                    // entries run at login
    {".config/autostart-scripts", Kind::folder},            // scripts a desktop runs at login
    {".local/share/gnome-shell/extensions", Kind::folder},  // code the desktop's shell loads
    {".local/share/applications", Kind::folder},            // entries run when a file is opened
    {".config/mimeapps.list", Kind::file},                  // which entry opens a file
    {".config/*-mimeapps.list", Kind::file},                // the same, per desktop
    {".local/share/dbus-1", Kind::folder},                  // services started on a bus request
    {".local/share/thumbnailers", Kind::folder},            // run to preview files in a folder
    {".local/share/flatpak/exports", Kind::folder},         // entries and services of the apps
    {"Library/LaunchAgents", Kind::folder},                 // the service manager's jobs
    // The machine program and the agents' programs, which the bridge starts.
    {".local/bin/norvo", Kind::file},       // the machine program
    {".local/bin", Kind::folder},           // on the search path; agents' programs
    {"bin", Kind::folder},                  // on the search path
    {".local/share/claude", Kind::folder},  // agent versions .local/bin links to
    {".opencode", Kind::folder},            // agent program
    {".bun", Kind::folder},                 // agents' programs and their packages
    {".cargo/bin", Kind::folder},           // agents' programs
    {".npm-global", Kind::folder},          // agents' programs and their packages
    {".volta", Kind::folder},               // agents' programs and their packages
    {".nvm", Kind::folder},                 // agents' programs and their packages
    {".local/share/fnm", Kind::folder},     // agents' programs and their packages
    {".local/share/mise", Kind::folder},    // agents' programs and their packages
    {".asdf", Kind::folder},                // agents' programs and their packages
};

// The fixed places, less those added to the floor alone.
constexpr std::array<std::string_view, 12> fixed_home{
    ".ssh",   ".claude",   ".codex",  "Library/Keychains", ".bashrc",    ".bash_profile",
    ".zshrc", ".zprofile", ".zshenv", ".profile",          ".gitconfig", ".claude.json"};

}  // namespace

namespace {

std::optional<std::string_view> extra_floor(std::string_view p, std::span<Extra const> extra) {
    for (auto const& e : extra) {
        Components rest(p);
        if (lies_in(p, e.place.native(), true, &rest) && (e.folder || !rest.next())) {
            return e.reason;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> table_floor(std::string_view p, std::filesystem::path const& home,
                                            std::optional<std::filesystem::path> const& machine) {
    if (machine && lies_in(p, machine->native(), false)) {
        return machine_reason;
    }
    for (auto folder : system_folders) {
        if (lies_in(p, folder, false)) {
            return folder;
        }
    }
    Components all(p);
    while (auto c = all.next()) {
        for (auto name : names_anywhere) {
            if (*c == name) {
                return name;
            }
        }
    }
    for (auto const& other : other_places) {
        if (lies_in(p, other.place, true)) {
            return other.place;
        }
    }
    Components rest(p);
    if (!lies_in(p, home.native(), false, &rest)) {
        return std::nullopt;
    }
    for (auto const& place : home_places) {
        if (matches(rest, place.place, place.kind == Kind::folder)) {
            return place.place;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> write_floor(std::filesystem::path const& path,
                                            std::filesystem::path const& home,
                                            std::optional<std::filesystem::path> const& machine,
                                            std::span<Extra const> extra) {
    if (auto reason = table_floor(path.native(), home, machine)) {
        return reason;
    }
    return extra_floor(path.native(), extra);
}

std::optional<std::string_view> held_place(std::filesystem::path const& folder,
                                           std::filesystem::path const& home,
                                           std::span<Extra const> extra) {
    std::string_view f = folder.native();
    for (auto const& e : extra) {
        if (holds(Components(f), e.place.native())) {
            return e.reason;
        }
    }
    for (auto place : system_folders) {
        if (holds(Components(f), place)) {
            return place;
        }
    }
    for (auto const& other : other_places) {
        if (holds(Components(f), other.place)) {
            return other.place;
        }
    }
    Components rest(f);
    if (!lies_in(f, home.native(), false, &rest)) {
        return std::nullopt;
    }
    for (auto const& place : home_places) {
        if (holds(rest, place.place)) {
            return place.place;
        }
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view config_head = ".config/";
constexpr std::string_view data_head = ".local/share/";
constexpr std::string_view search_reason = "a folder on the login search path";

// Whether a table place is one of zsh's start-up files, which `ZDOTDIR` moves.
bool zsh_start_file(std::string_view place) {
    return place.starts_with(".z") && !place.contains('/');
}

// `moved` when it is another folder than `fallback`, and neither the home nor above it.
std::optional<std::filesystem::path> moved_from(std::optional<std::filesystem::path> const& moved,
                                                std::filesystem::path const& fallback,
                                                std::filesystem::path const& home) {
    if (!moved || !moved->is_absolute() || lies_in(home.native(), moved->native(), false) ||
        (lies_in(moved->native(), fallback.native(), false) &&
         lies_in(fallback.native(), moved->native(), false))) {
        return std::nullopt;
    }
    return moved;
}

}  // namespace

std::vector<Extra> moved_places(std::filesystem::path const& home, Moved const& moved) {
    std::vector<Extra> out;
    auto const config = moved_from(moved.config, home / ".config", home);
    auto const data = moved_from(moved.data, home / ".local/share", home);
    // ZDOTDIR's default is the home, whose files the table has already.
    std::optional<std::filesystem::path> zdotdir;
    if (moved.zdotdir && moved.zdotdir->is_absolute() &&
        !lies_in(home.native(), moved.zdotdir->native(), false)) {
        zdotdir = moved.zdotdir;
    }
    for (auto const& place : home_places) {
        bool const folder = place.kind == Kind::folder;
        if (config && place.place.starts_with(config_head)) {
            out.push_back({*config / place.place.substr(config_head.size()), place.place, folder});
        } else if (data && place.place.starts_with(data_head)) {
            out.push_back({*data / place.place.substr(data_head.size()), place.place, folder});
        } else if (zdotdir && zsh_start_file(place.place)) {
            out.push_back({*zdotdir / place.place, place.place, folder});
        }
    }
    for (auto const& folder : moved.search) {
        // A search folder that is or holds the home would put the whole home on the floor.
        if (folder.is_absolute() && !lies_in(home.native(), folder.native(), false)) {
            out.push_back({folder, search_reason, true});
        }
    }
    return out;
}

std::vector<std::filesystem::path> home_names(std::filesystem::path const& home) {
    std::vector<std::filesystem::path> out;
    for (auto const& place : home_places) {
        std::filesystem::path name = home;
        Components names(place.place);
        while (auto n = names.next()) {
            if (n->contains('*')) {
                break;
            }
            name /= std::filesystem::path(*n);
        }
        if (name != home && std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(std::move(name));
        }
    }
    return out;
}

std::vector<std::filesystem::path> fixed_places(std::filesystem::path const& home) {
    std::vector<std::filesystem::path> out;
    out.reserve(fixed_home.size() + system_folders.size());
    for (auto place : fixed_home) {
        out.push_back(home / place);
    }
    for (auto place : system_folders) {
        out.emplace_back(place);
    }
    return out;
}

}  // namespace norvo_tools::floor

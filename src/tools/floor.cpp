#include "tools/floor.hpp"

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

// Whether the components of `place` lead those of `path`; `rest` is then left at the
// remaining components of `path`.
bool lies_in(std::string_view path, std::string_view place, Components* rest = nullptr) {
    Components a(path);
    Components b(place);
    while (auto want = b.next()) {
        auto got = a.next();
        if (!got || *got != *want) {
            return false;
        }
    }
    if (rest != nullptr) {
        *rest = a;
    }
    return true;
}

// Whether the remaining components of `rest` are exactly those of `relative` (or begin with
// them, for `prefix`).
bool matches(Components rest, std::string_view relative, bool prefix) {
    Components want(relative);
    while (auto w = want.next()) {
        auto got = rest.next();
        if (!got || *got != *w) {
            return false;
        }
    }
    return prefix || !rest.next();
}

constexpr std::string_view machine_reason = "the machine's own folder";
constexpr std::array<std::string_view, 3> system_folders{"/etc", "/private/etc",
                                                         "/Library/Keychains"};
constexpr std::array<std::string_view, 2> names_anywhere{".mcp.json", ".git"};
// The service unit folders sit beside the keys because a write there runs at the next start.
constexpr std::array<std::string_view, 6> home_folders{".ssh",
                                                       ".claude",
                                                       ".codex",
                                                       "Library/Keychains",
                                                       ".config/systemd/user",
                                                       "Library/LaunchAgents"};
// The machine program itself, like the shell start-up files, must not turn a write into exec.
constexpr std::array<std::string_view, 9> home_files{
    ".bashrc",  ".bash_profile", ".zshrc",       ".zprofile",       ".zshenv",
    ".profile", ".gitconfig",    ".claude.json", ".local/bin/norvo"};

// The fixed places, less the two added to the floor alone.
constexpr std::array<std::string_view, 12> fixed_home{
    ".ssh",   ".claude",   ".codex",  "Library/Keychains", ".bashrc",    ".bash_profile",
    ".zshrc", ".zprofile", ".zshenv", ".profile",          ".gitconfig", ".claude.json"};

}  // namespace

std::optional<std::string_view> write_floor(std::filesystem::path const& path,
                                            std::filesystem::path const& home,
                                            std::optional<std::filesystem::path> const& machine) {
    std::string_view p = path.native();
    if (machine && lies_in(p, machine->native())) {
        return machine_reason;
    }
    for (auto folder : system_folders) {
        if (lies_in(p, folder)) {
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
    Components rest(p);
    if (!lies_in(p, home.native(), &rest)) {
        return std::nullopt;
    }
    for (auto folder : home_folders) {
        if (matches(rest, folder, true)) {
            return folder;
        }
    }
    for (auto file : home_files) {
        if (matches(rest, file, false)) {
            return file;
        }
    }
    return std::nullopt;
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

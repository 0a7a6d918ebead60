#include "platform/dirs.hpp"

#include <utility>

namespace norvo_platform {

namespace {

constexpr char const* product_folder = "norvo";

// An XDG variable counts only when it is set to an absolute path; an empty or relative one
// is ignored in favour of the default.
std::filesystem::path xdg_base(EnvLookup const& env, std::string_view variable,
                               std::filesystem::path fallback) {
    if (auto value = env(variable); value && !value->empty()) {
        std::filesystem::path path{*value};
        if (path.is_absolute()) {
            return path;
        }
    }
    return fallback;
}

}  // namespace

Bases platform_bases(Os os, std::filesystem::path const& home, EnvLookup const& env) {
    switch (os) {
        case Os::macos: {
            auto support = home / "Library" / "Application Support";
            return Bases{.config = support, .data = support};
        }
        case Os::linux_:
            return Bases{.config = xdg_base(env, "XDG_CONFIG_HOME", home / ".config"),
                         .data = xdg_base(env, "XDG_DATA_HOME", home / ".local" / "share")};
    }
    return Bases{.config = home / ".config", .data = home / ".local" / "share"};
}

std::optional<Dirs> Dirs::name(Os os, std::optional<std::filesystem::path> const& home,
                               std::optional<std::filesystem::path> config_dir,
                               EnvLookup const& env) {
    Dirs dirs;
    if (home) {
        Bases bases = platform_bases(os, *home, env);
        dirs.canonical = bases.config / product_folder;
        dirs.data = bases.data / product_folder;
        dirs.agents = *home / ".config" / "norvo-agents";
        dirs.owner = *home / ".config" / "norvo-owner";
        dirs.log = *home / ".local" / "state" / "norvo.log";
    }
    if (config_dir) {
        dirs.config = std::move(*config_dir);
    } else if (dirs.canonical) {
        dirs.config = *dirs.canonical;
    } else {
        return std::nullopt;
    }
    return dirs;
}

}  // namespace norvo_platform

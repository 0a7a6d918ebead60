#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace norvo_platform {

/// Reads one environment variable: its bytes when it is set (possibly empty), else nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Where the platform keeps per-user configuration and data, under one home folder.
struct Bases {
    std::filesystem::path config;
    std::filesystem::path data;

    bool operator==(Bases const&) const = default;
};

/// The bases of `os` under `home`. macOS: both `<home>/Library/Application Support`. Linux:
/// `$XDG_CONFIG_HOME` else `<home>/.config`, and `$XDG_DATA_HOME` else `<home>/.local/share`; a
/// variable counts when it holds an absolute path, as the XDG base directory rules say.
Bases platform_bases(Os os, std::filesystem::path const& home, EnvLookup const& env);

/// The folders the programs use. Names only: nothing here is created or checked. Every optional
/// folder is absent exactly when there is no home folder.
struct Dirs {
    std::filesystem::path config;                    // in effect: --config-dir, else `canonical`
    std::optional<std::filesystem::path> canonical;  // <config base>/norvo
    std::optional<std::filesystem::path> data;       // <data base>/norvo; holds gui.lock
    std::optional<std::filesystem::path> agents;     // <home>/.config/norvo-agents
    std::optional<std::filesystem::path> owner;      // <home>/.config/norvo-owner
    std::optional<std::filesystem::path> log;        // <home>/.local/state/norvo.log

    /// Names the folders of `os` for `home`, with `config_dir` (kept exactly as given: not made
    /// absolute, not required to exist) as the folder in effect when there is one. Returns
    /// nullopt when there is neither a `config_dir` nor a home folder.
    static std::optional<Dirs> name(Os os, std::optional<std::filesystem::path> const& home,
                                    std::optional<std::filesystem::path> config_dir,
                                    EnvLookup const& env);

    bool operator==(Dirs const&) const = default;
};

}  // namespace norvo_platform

#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-catalog/system.hpp"
#include "tools/agent.hpp"
#include "tools/disk.hpp"

/// The built-in knowledge about the coding agents people install: constant data and pure
/// functions over it. Nothing here reads a file or changes at run time.
namespace norvo_agent_catalog {

using Text = std::string_view;
using Texts = std::span<Text const>;

/// Maps a variable name to its value, or nothing when unset. Callers choose where values come
/// from (the login shell's variables, the service's own environment, or none at all).
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

/// A lookup that never yields a value, so every placeholder takes its home-relative default.
Lookup no_variables();

/// An environment variable with which an agent itself relocates its data.
struct EnvOverride {
    Text var;
    Text subpath;
    /// The variable names the data file itself, not a folder; `UsageSource::resolve` skips it.
    bool is_file = false;
};

/// How a usage source's files are written.
enum class Format : std::uint8_t { json_lines = 0, json_document = 1, sqlite = 2 };

/// Where one agent keeps one kind of usage or session log.
struct UsageSource {
    Text id;
    /// The id of the log reader that understands these files ("claude-code.transcript").
    Text reader;
    std::span<EnvOverride const> overrides;
    PerSystem<Texts> roots;
    Texts globs;
    Format format = Format::json_lines;

    /// The first root of `system` with every placeholder at its home-relative default, or
    /// nothing when the system has no roots or the template's head is unknown.
    std::optional<std::filesystem::path> home_default(System system,
                                                      std::filesystem::path const& home) const;

    /// The folders where this source's logs may be, in order and without duplicates: the first
    /// folder-naming override that is set, then each root of the built system.
    std::vector<std::filesystem::path> resolve(std::filesystem::path const& home,
                                               Lookup const& lookup) const;

    /// Whether `name` matches one of the globs; nothing when the globs cannot be judged by a
    /// file name alone (each must be "**/" and then a name pattern with at most one star).
    std::optional<bool> includes(std::string_view name) const;
};

/// One folder or file of an agent that the disk tools measure and may clean.
struct CleanItem {
    std::optional<std::uint32_t> older_than_days{};
    std::optional<std::uint32_t> keep_newest{};
    PerSystem<Texts> roots;
    /// A pattern with at most one star matched against file names; nothing matches every file.
    std::optional<Text> glob{};
    norvo_tools::disk::DiskClass disk_class = norvo_tools::disk::DiskClass::cache;

    /// The item's roots on `system`, in order, skipping templates that yield nothing.
    std::vector<std::filesystem::path> resolve(System system, std::filesystem::path const& home,
                                               Lookup const& lookup) const;
};

/// Where an agent records the git worktrees it made.
struct WorktreeSpec {
    Text index_file;
    Text projects_key;
    Text folder;
    std::uint32_t count = 0;
};

/// How the bridge runs an agent for one prompt.
struct BridgeSpec {
    /// Absent: the agent has no such tier; present and empty: the tier needs no arguments.
    std::optional<Texts> text_only{};
    std::optional<Texts> read_only{};
    /// The arguments before a session id that continue a run; absent: no resume.
    std::optional<Texts> resume{};
    Texts base;
    Texts tail;
    Texts egress_hosts;
    Texts writable;
    Texts readable;
    norvo_tools::agent::Protocol protocol = norvo_tools::agent::Protocol::headless_json;
    /// Selects the output reader: 0 claude-code, 1 codex.
    std::uint8_t dialect = 0;
    /// The run may also use the login keychain (on Linux: the agent's credentials file).
    bool login_keychain = false;

    /// The arguments of `tier`, or nothing when the agent has no such tier.
    std::optional<Texts> tier_args(norvo_tools::agent::Tier tier) const;
};

/// One coding agent.
struct Preset {
    Text id;
    Text name;
    Text vendor;
    Text runtime_id;
    Text homepage;
    PerSystem<std::optional<Text>> install;
    Texts programs;
    Texts markers;
    std::optional<Text> min_version{};
    Texts dock_args;
    Texts unattended_args;
    std::span<UsageSource const> usage;
    std::span<CleanItem const> clean;
    std::optional<WorktreeSpec> worktrees{};
    std::optional<BridgeSpec> bridge{};
    /// The dock's icon: 0 claude, 1 codex, 2 gemini, 3 cursor, 4 qwen.
    std::optional<std::uint8_t> mark{};

    /// The preset whose id equals `id` byte for byte, or nullptr. There are no aliases.
    static Preset const* find(std::string_view id);

    /// The usage source of this preset with that id, or nullptr.
    UsageSource const* source(std::string_view id) const;
};

/// The seventeen presets in catalogue order; discovery, the agent list and the bridge's choice
/// walk them in this order.
extern std::array<Preset, 17> const PRESETS;

/// The path `template_text` stands for, or nothing when its head is an unknown placeholder.
/// The head is the text before the first "/": "~" is `home`; "$XDG_CONFIG_HOME",
/// "$XDG_DATA_HOME", "$XDG_STATE_HOME", "%APPDATA%" and "%LOCALAPPDATA%" take the variable
/// when set and not empty, else their default under `home`; "@app_support" is the system's
/// application-support folder; any other head is a relative path.
std::optional<std::filesystem::path> expand(std::string_view template_text,
                                            std::filesystem::path const& home, Lookup const& lookup,
                                            System system = built_system);

/// Whether `name` matches `pattern`, which holds at most one meaningful star: without a star
/// the two are equal; otherwise the name starts with the text before the first star, ends with
/// the text after it, and is at least as long as both. Bytes are compared.
bool one_star(std::string_view pattern, std::string_view name);

}  // namespace norvo_agent_catalog

#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-catalog/preset.hpp"
#include "exec/sandbox/profile.hpp"
#include "tools/agent.hpp"
#include "tools/gate.hpp"
#include "tools/tool_error.hpp"

/// The bridge's pure rules: which agent a prompt goes to, its command line, the working folder
/// it may use and what its sandbox may touch.
namespace norvo_machine::bridge {

using norvo_agent_catalog::BridgeSpec;
using norvo_agent_catalog::Preset;
using norvo_tools::ToolError;
using norvo_tools::agent::Tier;

/// A catalogue entry the bridge can prompt, with its bridge settings.
struct Chosen {
    Preset const* preset = nullptr;
    BridgeSpec const* bridge = nullptr;
};

/// The presets with bridge settings whose protocol is `headless_json`, in catalogue order.
std::vector<Chosen> drivable();

/// Chooses the agent of a prompt: `requested`, else the policy's default, else the first
/// installed drivable agent (with an allow-list: the first allowed one). Fails with `not_found`
/// for an unknown or uninstalled agent or when nothing qualifies, `denied` outside the
/// allow-list.
std::expected<Chosen, ToolError> choose(norvo_tools::gate::AgentsCeiling const& policy,
                                        std::optional<std::string> const& requested,
                                        std::function<bool(std::string_view)> const& installed);

/// Whether `policy` allows `read_only` runs: its tier is `read_only` or unset.
bool read_only_allowed(norvo_tools::gate::AgentsCeiling const& policy);

/// Whether `id` may be passed to an agent as a session id: 1 to 128 bytes of ASCII letters,
/// digits, "-", "_", "." and ":", not starting with "-".
bool session_ok(std::string_view id);

/// The arguments of one run (without the program): base, the tier's, resume and the session,
/// tail. Fails with `denied` for a missing tier, `bad_args` for a session it cannot take.
std::expected<std::vector<std::string>, ToolError> argv(BridgeSpec const& bridge, Tier tier,
                                                        std::optional<std::string> const& session);

/// Why an agent may not work in `cwd`: "{} is inside {}" when it lies on the write floor or in
/// the folder outside the home that a key place of the home links to, "{} holds {}" when such a
/// place lies inside it; nothing when it is acceptable.
std::optional<std::string> cwd_refusal(std::filesystem::path const& cwd,
                                       std::filesystem::path const& home);

/// The folders an agent program needs to read: its package folder (or its real folder), the
/// folder it was found in, and the node folders of `path` that lie inside `home`.
std::vector<std::filesystem::path> runtime_dirs(std::filesystem::path const& program,
                                                std::optional<std::string> const& path,
                                                std::filesystem::path const& home);

/// What the sandbox profile of one run is made from.
struct ProfileInputs {
    std::filesystem::path home;
    std::filesystem::path run_folder;
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> runtime_dirs{};
    norvo_exec::sandbox::Network network{};
    /// The system's temporary folder (its sibling "C" is writable when it is named "T").
    std::filesystem::path temporary{};
};

/// The sandbox profile of one run: it writes only its run folder and the agent's own files,
/// reads nothing else of the home folder but its runtime folders (and the working folder on a
/// `read_only` run), and reaches only the given network. The login keychain's place is the
/// agent's credentials file here, for every agent: read, and replaced when it renews its
/// sign-in. A key or credentials place of the home (the write floor's fixed places and every
/// secret place) reached through a link to a folder outside it closes that folder too.
norvo_exec::sandbox::Profile profile(Preset const& preset, BridgeSpec const& bridge, Tier tier,
                                     ProfileInputs const& in);

}  // namespace norvo_machine::bridge

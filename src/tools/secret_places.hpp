#pragma once

#include <array>
#include <string_view>

/// The places that hold keys and credentials: a tool reads them only where the ceiling opens
/// secrets, and an agent's run never. The path rules and the agent sandbox both read this one
/// table.
namespace norvo_tools::secret_places {

/// Relative to the home, as names joined by "/"; none has more than three names.
inline constexpr std::array<std::string_view, 13> home{
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".kube",
    ".docker",
    ".netrc",
    ".password-store",
    ".git-credentials",
    "Library/Keychains",
    ".local/share/keyrings",
    ".claude",
    ".codex",
};

/// The folder under the home that holds programs' settings, some of them sign-ins.
inline constexpr std::string_view config_folder = ".config";

/// The folders of `config_folder` named so, and those whose name begins with `config_prefix`.
inline constexpr std::array<std::string_view, 3> config_names{"gh", "op", "gcloud"};
inline constexpr std::string_view config_prefix = "norvo";

}  // namespace norvo_tools::secret_places

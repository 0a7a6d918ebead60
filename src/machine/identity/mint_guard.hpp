#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "machine/identity/identity_error.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::identity {

/// What keeps a process from making a new identity key where this computer may have one.
struct MintGuard {
    /// Other config folders in which an identity key of this computer may live.
    std::vector<std::filesystem::path> others{};
    /// When set, no identity key is made in this process, and the text says why.
    std::optional<std::string> refusal{};

    /// Allows making `identity_path`, or fails with `elsewhere` naming the first other folder's
    /// existing identity.key, or with `mint_refused`. A look-up that fails counts as absence.
    IdentityResult<void> check(std::filesystem::path const& identity_path) const;
};

/// The refusal text of plain root.
inline constexpr std::string_view plain_root_refusal =
    "plain root without --config-dir: root's folder is not the machine user's. Run as that user, "
    "or pass --config-dir with their folder";

/// The guard for a process using `config`: empty for a custom folder; else the home folder's
/// .config/norvo when it differs from `config`, and the plain-root refusal when that applies.
MintGuard mint_guard(norvo_platform::Facts const& facts, std::filesystem::path const& config,
                     bool custom);

/// The first of box.key and status.json in `config` that exists (final links not followed).
std::optional<std::filesystem::path> ran_here(std::filesystem::path const& config);

}  // namespace norvo_machine::identity

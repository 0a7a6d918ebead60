/*
 * Builds a fixed installation identity and the journal context that belongs to it. A test makes
 * the identity first, for its own root, and passes it to context_for(), which copies the owner,
 * format and architecture from it, so that journal and installation agree.
 */
#pragma once

#include <string>

#include "update/journal.hpp"

namespace norvo_update::testing {

// Only the root varies. The component "machine" must match the one in the test's journal and
// artifact, since the transaction compares those two.
inline InstallationIdentity identity_at(std::filesystem::path root) {
    return InstallationIdentity{.installation_id = "inst-1",
                                .product = "example.norvo",
                                .component = "machine",
                                .owner_id = "example.norvo.machine",
                                .root = std::move(root),
                                .artifact_format = "single-file",
                                .channel = "stable",
                                .architecture = "x86_64",
                                .owner_kind = OwnerKind::launch_agent,
                                .owner_scope = InstallationScope::user};
}

inline UpdateJournalContext context_for(InstallationIdentity const& identity) {
    // The digest is filler, not computed from a manifest, so it cannot be used to check one.
    return UpdateJournalContext{.manifest_digest = std::string(64, 'a'),
                                .signing_key_id = "k1",
                                .target_platform = "macos",
                                .target_architecture = identity.architecture,
                                .target_format = identity.artifact_format,
                                .owner_kind = identity.owner_kind,
                                .owner_scope = identity.owner_scope,
                                .owner_id = identity.owner_id,
                                .generation_id = "t1",
                                .reconcile_lock_path = "/tmp/daemon.reconcile.lock",
                                .installation = JournalInstallation::from_identity(identity)};
}

}  // namespace norvo_update::testing

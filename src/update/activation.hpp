#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/file_system.hpp"
#include "update/journal.hpp"
#include "update/staging.hpp"

namespace norvo_update {

/// The outcome of replacing a program file.
struct ActivationResult {
    std::filesystem::path live_path;
    std::optional<std::filesystem::path> backup_path{};  // set when an old file was kept
};

/// Replaces one installed program file with a staged artifact, keeping the old file at the
/// backup path, and can put it back. The live path never stands empty: the old file is linked
/// to the backup before one rename puts the new file in its place.
class SingleFileActivation {
public:
    SingleFileActivation(std::filesystem::path live_path, std::filesystem::path backup_path,
                         std::string transaction_id, FileSystem const& fs = real_file_system())
        : live_(std::move(live_path))
        , backup_(std::move(backup_path))
        , transaction_id_(std::move(transaction_id))
        , fs_(&fs) {}

    std::filesystem::path const& live_path() const { return live_; }

    std::filesystem::path const& backup_path() const { return backup_; }

    std::string const& transaction_id() const { return transaction_id_; }

    /// live with its extension replaced by "new-{id}" and "failed-{id}".
    std::filesystem::path temporary_path() const;
    std::filesystem::path failed_path() const;

    /// Both paths inside the installation root and different from each other.
    UpdateResult<void> validate_identity_paths(InstallationIdentity const& identity) const;

    /// Copies the staged file beside the live one, hashing the copy, and fails with
    /// `LengthMismatch` or `DigestMismatch` when it is not what was staged; then links the old
    /// file to the backup path and renames the copy over the live path.
    UpdateResult<ActivationResult> activate(InstallationIdentity const& identity,
                                            StagedArtifact const& staged) const;

    /// Links the new file to the failed path, then renames the backup over the live path.
    /// When live and backup are one file (an activation stopped between the link and the
    /// rename), the backup name goes instead and no failed file is made. Either way a copy
    /// left at the temporary path is removed. Returns the failed path.
    UpdateResult<std::filesystem::path> rollback(InstallationIdentity const& identity) const;

    /// Removes a copy an interrupted activation left at the temporary path, if any.
    UpdateResult<void> discard_temporary() const;

private:
    UpdateResult<void> common_checks(InstallationIdentity const& identity) const;

    std::filesystem::path live_;
    std::filesystem::path backup_;
    std::string transaction_id_;
    FileSystem const* fs_;
};

}  // namespace norvo_update

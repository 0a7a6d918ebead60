#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/file_system.hpp"
#include "update/generation_layout.hpp"
#include "update/journal.hpp"

namespace norvo_update {

/// What a successful generation activation leaves published.
struct GenerationActivationResult {
    std::filesystem::path generation_path;
    std::filesystem::path active_pointer_path;
    std::optional<ActiveGenerationPointer> previous_pointer{};  // the one published before
};

/// Moves a staged generation folder into the layout and publishes its pointer, or moves it
/// aside as a failed generation and puts the previous pointer back. Every check runs before
/// the first change on disk; a failed step undoes what the operation had moved.
class GenerationActivation {
public:
    GenerationActivation(std::filesystem::path layout_root, std::filesystem::path staged_path,
                         ActiveGenerationPointer pointer, std::string_view transaction_id,
                         FileSystem const& fs = real_file_system())
        : layout_(std::move(layout_root), fs)
        , staged_(std::move(staged_path))
        , pointer_(std::move(pointer))
        , transaction_id_(transaction_id)
        , fs_(&fs) {}

    GenerationLayout const& layout() const { return layout_; }

    std::filesystem::path const& staged_path() const { return staged_; }

    ActiveGenerationPointer const& pointer() const { return pointer_; }

    std::string const& transaction_id() const { return transaction_id_; }

    /// ROOT/updates/generations/{component}/{version}-{generation_id}
    UpdateResult<std::filesystem::path> generation_path() const;
    /// ROOT/updates/backups/{component}/{version}-{transaction id}
    UpdateResult<std::filesystem::path> failed_generation_path() const;

    /// The checks before activation; touches nothing.
    UpdateResult<void> validate(InstallationIdentity const& identity) const;
    /// Renames the staged folder to the generation path and writes the pointer; a failed flush
    /// or pointer write moves the folder back.
    UpdateResult<GenerationActivationResult> activate(InstallationIdentity const& identity) const;

    /// The checks before a recovery; looks at no path below the layout.
    UpdateResult<void> validate_recovery_identity(InstallationIdentity const& identity) const;
    /// Moves the generation folder to the failed-generation path; nothing when there is no
    /// generation folder. An existing failed generation is never replaced.
    UpdateResult<std::optional<std::filesystem::path>> retain_failed_generation(
        InstallationIdentity const& identity) const;
    /// Undoes this transaction's publication: keeps the generation aside, then writes the
    /// previous pointer back, or removes the pointer when there was none. Returns the
    /// failed-generation path.
    UpdateResult<std::filesystem::path> rollback(
        InstallationIdentity const& identity,
        std::optional<ActiveGenerationPointer> const& previous) const;

private:
    bool exists(std::filesystem::path const& path) const;
    bool is_folder(std::filesystem::path const& path) const;

    GenerationLayout layout_;
    std::filesystem::path staged_;
    ActiveGenerationPointer pointer_;
    std::string transaction_id_;
    FileSystem const* fs_;
};

}  // namespace norvo_update

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "update/file_system.hpp"
#include "update/generation.hpp"

namespace norvo_update {

/// Where a complete-generation installation keeps its generations, failed generations and
/// active pointers below one root:
///   ROOT/updates/generations/{component}/{version}-{generation_id}
///   ROOT/updates/backups/{component}/{version}-{id}
///   ROOT/updates/current/{component}.json
/// Paths are derived on each call; nothing is cached and nothing here takes a lock.
class GenerationLayout {
public:
    explicit GenerationLayout(std::filesystem::path root, FileSystem const& fs = real_file_system())
        : root_(std::move(root)), fs_(&fs) {}

    std::filesystem::path const& root() const { return root_; }

    UpdateResult<std::filesystem::path> generations_root(std::string_view component) const;
    UpdateResult<std::filesystem::path> generation_path(std::string_view component,
                                                        std::string_view version,
                                                        std::string_view generation_id) const;
    /// `id` is checked under the label "generation_id" whatever it holds.
    UpdateResult<std::filesystem::path> backup_path(std::string_view component,
                                                    std::string_view version,
                                                    std::string_view id) const;
    UpdateResult<std::filesystem::path> active_pointer_path(std::string_view component) const;
    /// The generation folder the pointer names, after the pointer's own check.
    UpdateResult<std::filesystem::path> resolve_pointer(ActiveGenerationPointer const& p) const;

    /// The stored pointer; a missing file is `Io` with ENOENT.
    UpdateResult<ActiveGenerationPointer> read_active_pointer(std::string_view component) const;
    /// The same, with nothing only when the pointer file does not exist.
    UpdateResult<std::optional<ActiveGenerationPointer>> read_active_pointer_if_present(
        std::string_view component) const;
    /// Replaces the pointer file atomically: a new temporary file of a random name (0666 before
    /// the mask) is written, flushed and renamed over it, then the folder is flushed. Those a
    /// killed writer left are removed first.
    UpdateResult<void> write_active_pointer(ActiveGenerationPointer const& p) const;
    /// Removes the pointer file; one already gone is no error and flushes nothing.
    UpdateResult<void> remove_active_pointer(std::string_view component) const;

private:
    std::filesystem::path root_;
    FileSystem const* fs_;
};

/// Whether an `Io` error says the file does not exist.
bool is_not_found(UpdateError const& e);

}  // namespace norvo_update

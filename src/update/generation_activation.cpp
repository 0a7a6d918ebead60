#include "update/generation_activation.hpp"

#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>

#include "update/digest.hpp"
#include "update/path_segment.hpp"

namespace norvo_update {

namespace {

std::unexpected<UpdateError> unsupported(std::string text) {
    return std::unexpected(
        UpdateError::of(UpdateError::Kind::UnsupportedActivation, std::move(text)));
}

std::unexpected<UpdateError> activation(std::string text) {
    return std::unexpected(UpdateError::activation(std::move(text)));
}

std::unexpected<UpdateError> recovery(std::string text) {
    return std::unexpected(UpdateError::of(UpdateError::Kind::Recovery, std::move(text)));
}

std::string system_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

UpdateResult<void> segment(std::string_view label, std::string_view value) {
    if (auto ok = validate_segment(label, value); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    return {};
}

bool external_complete_generation(InstallationIdentity const& identity) {
    return identity.owner_kind != OwnerKind::package_manager &&
           identity.artifact_format != "single-file";
}

}  // namespace

bool GenerationActivation::exists(std::filesystem::path const& path) const {
    return fs_->stat(path).has_value();
}

bool GenerationActivation::is_folder(std::filesystem::path const& path) const {
    auto st = fs_->stat(path);
    return st && S_ISDIR(st->st_mode);
}

UpdateResult<std::filesystem::path> GenerationActivation::generation_path() const {
    return layout_.generation_path(pointer_.component, pointer_.version, pointer_.generation_id);
}

UpdateResult<std::filesystem::path> GenerationActivation::failed_generation_path() const {
    return layout_.backup_path(pointer_.component, pointer_.version, transaction_id_);
}

UpdateResult<void> GenerationActivation::validate(InstallationIdentity const& identity) const {
    NORVO_TRY(identity.validate());
    if (identity.owner_kind == OwnerKind::package_manager) {
        return unsupported("generation activation cannot replace a package-owned installation");
    }
    if (identity.artifact_format == "single-file") {
        return unsupported("generation activation requires a complete directory artifact");
    }
    NORVO_TRY(segment("transaction_id", transaction_id_));
    NORVO_TRY(pointer_.validate());
    if (pointer_.component != identity.component) {
        return activation(
            fmt::format("generation component `{}` does not match installation component `{}`",
                        pointer_.component, identity.component));
    }
    if (!inside_root(layout_.root(), identity.root)) {
        return activation("generation layout must be inside the installation root");
    }
    NORVO_TRY(validate_journal_path("generation staging path", staged_));
    auto const generation = NORVO_TRY(generation_path());
    auto const pointer_path = NORVO_TRY(layout_.active_pointer_path(pointer_.component));
    if (!inside_root(staged_, layout_.root())) {
        return activation("generation paths must be inside the generation layout root");
    }
    if (same_path(staged_, generation) || same_path(staged_, pointer_path)) {
        return activation("staged generation must differ from its published paths");
    }
    if (!is_folder(staged_)) {
        return activation(
            fmt::format("staged generation is not a directory: {}", staged_.string()));
    }
    if (exists(generation)) {
        return activation(fmt::format("generation path already exists: {}", generation.string()));
    }
    return {};
}

UpdateResult<GenerationActivationResult> GenerationActivation::activate(
    InstallationIdentity const& identity) const {
    NORVO_TRY(validate(identity));
    auto current = NORVO_TRY(layout_.read_active_pointer_if_present(pointer_.component));
    if (current) {
        auto const target = NORVO_TRY(
            layout_.generation_path(current->component, current->version, current->generation_id));
        if (!is_folder(target)) {
            return activation(fmt::format("active pointer target is missing: {}", target.string()));
        }
    }
    auto const generation = NORVO_TRY(generation_path());
    auto const parent = generation.parent_path();
    if (auto r = fs_->mkdir_all(parent, 0777); !r) {
        return std::unexpected(io_error(parent, r.error()));
    }
    if (auto r = fs_->rename(staged_, generation); !r) {
        return std::unexpected(io_error(generation, r.error()));
    }
    auto publish = [&]() -> UpdateResult<void> {
        NORVO_TRY(sync_parent(generation, *fs_));
        return layout_.write_active_pointer(pointer_);
    };
    if (auto r = publish(); !r) {
        UpdateError e = std::move(r).error();
        if (auto back = fs_->rename(generation, staged_); !back) {
            return activation(fmt::format(
                "generation pointer publication failed ({}) and restoring staged generation "
                "failed ({})",
                e.message(), system_text(back.error().code)));
        }
        (void)sync_parent(staged_, *fs_);
        return std::unexpected(std::move(e));
    }
    return GenerationActivationResult{
        .generation_path = generation,
        .active_pointer_path = NORVO_TRY(layout_.active_pointer_path(pointer_.component)),
        .previous_pointer = std::move(current)};
}

UpdateResult<void> GenerationActivation::validate_recovery_identity(
    InstallationIdentity const& identity) const {
    NORVO_TRY(identity.validate());
    if (!external_complete_generation(identity)) {
        return unsupported(
            "generation recovery requires an external complete-generation installation");
    }
    NORVO_TRY(segment("transaction_id", transaction_id_));
    NORVO_TRY(pointer_.validate());
    if (pointer_.component != identity.component) {
        return recovery("generation recovery component does not match installation identity");
    }
    if (!inside_root(layout_.root(), identity.root)) {
        return recovery("generation recovery layout is outside the installation root");
    }
    return {};
}

UpdateResult<std::optional<std::filesystem::path>> GenerationActivation::retain_failed_generation(
    InstallationIdentity const& identity) const {
    NORVO_TRY(validate_recovery_identity(identity));
    auto const generation = NORVO_TRY(generation_path());
    auto const failed = NORVO_TRY(failed_generation_path());
    if (exists(failed)) {
        return recovery(
            fmt::format("failed generation backup already exists: {}", failed.string()));
    }
    if (!exists(generation)) {
        return std::optional<std::filesystem::path>{};
    }
    auto const parent = failed.parent_path();
    if (auto r = fs_->mkdir_all(parent, 0777); !r) {
        return std::unexpected(io_error(parent, r.error()));
    }
    if (auto r = fs_->rename(generation, failed); !r) {
        return std::unexpected(io_error(failed, r.error()));
    }
    NORVO_TRY(sync_parent(failed, *fs_));
    return std::optional<std::filesystem::path>(failed);
}

UpdateResult<std::filesystem::path> GenerationActivation::rollback(
    InstallationIdentity const& identity,
    std::optional<ActiveGenerationPointer> const& previous) const {
    NORVO_TRY(identity.validate());
    if (!external_complete_generation(identity)) {
        return unsupported(
            "generation rollback requires an external complete-generation installation");
    }
    NORVO_TRY(pointer_.validate());
    auto published = layout_.read_active_pointer(pointer_.component);
    if (!published) {
        return recovery(
            fmt::format("read active generation pointer: {}", published.error().message()));
    }
    if (!(*published == pointer_)) {
        return recovery("active generation pointer no longer matches the transaction");
    }
    if (previous) {
        NORVO_TRY(previous->validate());
        auto const target = NORVO_TRY(layout_.resolve_pointer(*previous));
        if (previous->component != pointer_.component || !is_folder(target)) {
            return recovery("previous generation pointer is invalid or its target is missing");
        }
    }
    auto const generation = NORVO_TRY(generation_path());
    auto const failed = NORVO_TRY(failed_generation_path());
    if (exists(failed)) {
        return recovery(
            fmt::format("failed generation backup already exists: {}", failed.string()));
    }
    NORVO_TRY(retain_failed_generation(identity));
    auto restored = previous ? layout_.write_active_pointer(*previous)
                             : layout_.remove_active_pointer(pointer_.component);
    if (!restored) {
        UpdateError e = std::move(restored).error();
        if (!exists(failed)) {
            return std::unexpected(std::move(e));
        }
        if (auto back = fs_->rename(failed, generation); !back) {
            return recovery(fmt::format(
                "restoring previous pointer failed ({}) and restoring failed generation failed "
                "({})",
                e.message(), system_text(back.error().code)));
        }
        return std::unexpected(std::move(e));
    }
    return failed;
}

}  // namespace norvo_update

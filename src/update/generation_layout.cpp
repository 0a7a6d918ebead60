#include "update/generation_layout.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "update/digest.hpp"
#include "update/path_segment.hpp"
#include "update/temporary_file.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update {

namespace {

UpdateResult<void> segment(std::string_view label, std::string_view value) {
    if (auto ok = validate_segment(label, value); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    return {};
}

}  // namespace

bool is_not_found(UpdateError const& e) {
    return e.kind == UpdateError::Kind::Io && e.os_error == ENOENT;
}

UpdateResult<std::filesystem::path> GenerationLayout::generations_root(
    std::string_view component) const {
    NORVO_TRY(segment("component", component));
    return root_ / "updates" / "generations" / component;
}

UpdateResult<std::filesystem::path> GenerationLayout::generation_path(
    std::string_view component, std::string_view version, std::string_view generation_id) const {
    NORVO_TRY(segment("component", component));
    NORVO_TRY(segment("version", version));
    NORVO_TRY(segment("generation_id", generation_id));
    return NORVO_TRY(generations_root(component)) / fmt::format("{}-{}", version, generation_id);
}

UpdateResult<std::filesystem::path> GenerationLayout::backup_path(std::string_view component,
                                                                  std::string_view version,
                                                                  std::string_view id) const {
    NORVO_TRY(segment("component", component));
    NORVO_TRY(segment("version", version));
    NORVO_TRY(segment("generation_id", id));
    return root_ / "updates" / "backups" / component / fmt::format("{}-{}", version, id);
}

UpdateResult<std::filesystem::path> GenerationLayout::active_pointer_path(
    std::string_view component) const {
    NORVO_TRY(segment("component", component));
    return root_ / "updates" / "current" / fmt::format("{}.json", component);
}

UpdateResult<std::filesystem::path> GenerationLayout::resolve_pointer(
    ActiveGenerationPointer const& p) const {
    NORVO_TRY(p.validate());
    return generation_path(p.component, p.version, p.generation_id);
}

UpdateResult<ActiveGenerationPointer> GenerationLayout::read_active_pointer(
    std::string_view component) const {
    auto const path = NORVO_TRY(active_pointer_path(component));
    auto fd = fs_->open_read(path);
    if (!fd) {
        return std::unexpected(io_error(path, fd.error()));
    }
    auto const text = NORVO_TRY(read_descriptor(fd->get(), path, *fs_));
    return read_pointer_file(text, component);
}

UpdateResult<std::optional<ActiveGenerationPointer>>
GenerationLayout::read_active_pointer_if_present(std::string_view component) const {
    auto p = read_active_pointer(component);
    if (p) {
        return std::optional<ActiveGenerationPointer>(std::move(*p));
    }
    if (is_not_found(p.error())) {
        return std::optional<ActiveGenerationPointer>{};
    }
    return std::unexpected(std::move(p).error());
}

UpdateResult<void> GenerationLayout::write_active_pointer(ActiveGenerationPointer const& p) const {
    NORVO_TRY(p.validate());
    auto const path = NORVO_TRY(active_pointer_path(p.component));
    auto const folder = path.parent_path();
    if (auto r = fs_->mkdir_all(folder, 0777); !r) {
        return std::unexpected(io_error(folder, r.error()));
    }
    // One writer at a time holds the update lock: what a killed one left goes first.
    remove_stale_temporaries(path, *fs_);
    auto made = create_temporary_beside(path, 0666, *fs_);
    if (!made) {
        return std::unexpected(io_error(made.error().path, made.error()));
    }
    auto const temporary = made->path;
    auto const text = pointer_file_text(p);
    auto write = [&, fd = std::move(made->fd)]() mutable -> UpdateResult<void> {
        if (auto r = fs_->write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size())));
            !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        if (auto r = fs_->full_fsync(fd.get()); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        fd.reset();
        if (auto r = fs_->rename(temporary, path); !r) {
            return std::unexpected(io_error(path, r.error()));
        }
        return sync_parent(path, *fs_);
    };
    auto r = write();
    if (!r) {
        (void)fs_->unlink(temporary);
    }
    return r;
}

UpdateResult<void> GenerationLayout::remove_active_pointer(std::string_view component) const {
    auto const path = NORVO_TRY(active_pointer_path(component));
    if (auto r = fs_->unlink(path); !r) {
        if (r.error().code == ENOENT) {
            return {};
        }
        return std::unexpected(io_error(path, r.error()));
    }
    return sync_parent(path, *fs_);
}

}  // namespace norvo_update

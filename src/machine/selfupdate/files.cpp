/*
 * Writes and copies files so that new content is first built in a temporary file beside its target
 * and reaches the real name by a rename, which leaves a reader with either the old file or the new
 * one. Failures come back as sentences from one helper, and the caller supplies the file system
 * that the steps run through.
 */
#include "machine/selfupdate/files.hpp"

#include <fmt/format.h>
#include <vector>

#include "update/temporary_file.hpp"

namespace norvo_machine::selfupdate::files {

namespace {

// Puts the step and the path before the system's text, as in "create /a/b: Permission denied".
std::string said(std::string_view what, std::filesystem::path const& path,
                 norvo_platform::sys::Error const& e) {
    return fmt::format("{} {}: {}", what, path.string(), e.message());
}

}  // namespace

norvo_update::FileSystem const& real() { return norvo_update::real_file_system(); }

std::expected<void, std::string> make_folder(std::filesystem::path const& folder,
                                             norvo_update::FileSystem const& fs) {
    if (auto made = fs.mkdir_all(folder, 0700); !made) {
        return std::unexpected(said("create", folder, made.error()));
    }
    return {};
}

std::expected<void, std::string> sync_folder_of(std::filesystem::path const& path,
                                                norvo_update::FileSystem const& fs) {
    // A bare file name has an empty parent, so the current folder stands in for it.
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto fd = fs.open_folder(folder);
    if (!fd) {
        return std::unexpected(said("flush", folder, fd.error()));
    }
    if (auto synced = fs.full_fsync(fd->get()); !synced) {
        return std::unexpected(said("flush", folder, synced.error()));
    }
    return {};
}

std::expected<void, std::string> replace(std::filesystem::path const& path, std::string_view bytes,
                                         bool durable, norvo_update::FileSystem const& fs) {
    if (path.has_parent_path()) {
        if (auto made = make_folder(path.parent_path(), fs); !made) {
            return made;
        }
    }
    // Has to run before the new temporary exists, since that one is named for the same path.
    norvo_update::remove_stale_temporaries(path, fs);
    auto made = norvo_update::create_temporary_beside(path, 0600, fs);
    if (!made) {
        return std::unexpected(said("write", path, made.error()));
    }
    auto const tmp = made->path;
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        (void)fs.unlink(tmp);
        return std::unexpected(std::move(text));
    };
    {
        // Moved into this block so that the descriptor is given up before the rename.
        auto fd = std::move(made->fd);
        if (auto w = fs.write_all(fd.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
            !w) {
            return fail(said("write", tmp, w.error()));
        }
        if (durable) {
            if (auto s = fs.full_fsync(fd.get()); !s) {
                return fail(said("write", tmp, s.error()));
            }
        }
    }
    if (auto r = fs.rename(tmp, path); !r) {
        return fail(said("write", path, r.error()));
    }
    // An error from here comes after the rename, so the path already holds the new bytes.
    if (durable) {
        return sync_folder_of(path, fs);
    }
    return {};
}

std::expected<void, std::string> copy_durably(std::filesystem::path const& from,
                                              std::filesystem::path const& to,
                                              norvo_update::FileSystem const& fs) {
    auto in = fs.open_read(from);
    if (!in) {
        return std::unexpected(said("read", from, in.error()));
    }
    // Asked of the open descriptor, so the mode belongs to the very file being copied even if its
    // name is replaced meanwhile.
    auto info = fs.fstat(in->get());
    if (!info) {
        return std::unexpected(said("read", from, info.error()));
    }
    auto made = norvo_update::create_temporary_beside(to, 0700, fs);
    if (!made) {
        return std::unexpected(said("write", to, made.error()));
    }
    auto const tmp = made->path;
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        (void)fs.unlink(tmp);
        return std::unexpected(std::move(text));
    };
    auto out = std::move(made->fd);
    std::vector<std::byte> piece(1 << 16);
    for (;;) {
        auto n = fs.read(in->get(), piece);
        if (!n) {
            return fail(said("read", from, n.error()));
        }
        // Zero bytes read means the end of the file, so an empty source gives an empty copy.
        if (*n == 0) {
            break;
        }
        if (auto w = fs.write_all(out.get(), std::span(piece.data(), *n)); !w) {
            return fail(said("write", tmp, w.error()));
        }
    }
    // The mask drops the file-type bits: 0100755 becomes 0755. The mode is set before the flush so
    // that the flush follows the last change to the file.
    if (auto m = fs.fchmod(out.get(), info->st_mode & 07777); !m) {
        return fail(said("write", tmp, m.error()));
    }
    if (auto s = fs.full_fsync(out.get()); !s) {
        return fail(said("write", tmp, s.error()));
    }
    // Gives up the descriptor before the rename, like the inner block in replace.
    out = norvo_update::FileSystem::Fd{};
    if (auto r = fs.rename(tmp, to); !r) {
        return fail(said("write", to, r.error()));
    }
    return sync_folder_of(to, fs);
}

}  // namespace norvo_machine::selfupdate::files

/*
 * Replaces an installed program with a staged one and can put the old one back. Activation copies
 * the staged file to a temporary name while hashing it, gives the live file a second name as
 * backup, and then renames the copy over the live path, so that path never goes missing during the
 * swap. Rollback works out from the files on disk how far an activation got, and moves the backup
 * back only if the swap took place. Temporary and failed names come from the live path and the
 * transaction id, so a rollback must use the same id to find what an activation left behind.
 */
#include "update/activation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <vector>

#include "update/digest.hpp"
#include "update/generation.hpp"
#include "update/path_segment.hpp"

namespace norvo_update {

namespace {

std::unexpected<UpdateError> refuse(std::string text) {
    return std::unexpected(UpdateError::activation(std::move(text)));
}

}  // namespace

// Derived again on each call and not stored, so a later process with the same live path and
// transaction id finds the same leftover.
std::filesystem::path SingleFileActivation::temporary_path() const {
    return with_extension(live_, fmt::format("new-{}", transaction_id_));
}

// Name under which rollback keeps the program it replaced.
std::filesystem::path SingleFileActivation::failed_path() const {
    return with_extension(live_, fmt::format("failed-{}", transaction_id_));
}

// The backup must be a separate name within the same installation. If it equalled the live path,
// there would be no second name to keep the old program under.
UpdateResult<void> SingleFileActivation::validate_identity_paths(
    InstallationIdentity const& identity) const {
    if (!inside_root(live_, identity.root) || !inside_root(backup_, identity.root)) {
        return refuse("live and backup paths must be inside the installation root");
    }
    if (same_path(live_, backup_)) {
        return refuse("live and backup paths must differ");
    }
    return {};
}

// Shared by activate and rollback. The two cases here use their own error kind, so a caller can
// tell an installation this method does not support from a refused path or file.
UpdateResult<void> SingleFileActivation::common_checks(InstallationIdentity const& identity) const {
    NORVO_TRY(identity.validate());
    if (identity.owner_kind == OwnerKind::package_manager) {
        return std::unexpected(
            UpdateError::of(UpdateError::Kind::UnsupportedActivation,
                            "single-file activation cannot replace a package-owned installation"));
    }
    if (identity.artifact_format != "single-file") {
        return std::unexpected(
            UpdateError::of(UpdateError::Kind::UnsupportedActivation,
                            "single-file activation requires a single-file artifact format"));
    }
    return {};
}

// Everything up to the temporary copy is checking, apart from creating the parent folder. The live
// path changes only at the rename, and failures before that remove the temporary file this call
// created.
UpdateResult<ActivationResult> SingleFileActivation::activate(InstallationIdentity const& identity,
                                                              StagedArtifact const& staged) const {
    FileSystem const& fs = *fs_;
    NORVO_TRY(common_checks(identity));
    // The id becomes part of a file name, so it is checked before a path is built from it. An id
    // such as 7/x would otherwise point into another folder.
    if (auto ok = validate_segment("transaction_id", transaction_id_); !ok) {
        return std::unexpected(UpdateError(ok.error()));
    }
    NORVO_TRY(validate_identity_paths(identity));
    auto staged_st = fs.stat(staged.path);
    if (!staged_st || !S_ISREG(staged_st->st_mode)) {
        return refuse(
            fmt::format("staged artifact is not a regular file: {}", staged.path.string()));
    }
    if (!inside_root(staged.path, identity.root)) {
        return refuse("staged artifact is outside the installation root");
    }
    if (staged.component != identity.component) {
        return refuse(
            fmt::format("staged component `{}` does not match installation component `{}`",
                        staged.component, identity.component));
    }
    // Activation copies the staged file and leaves it in place, so it must not be one of the names
    // the swap replaces or creates.
    if (same_path(staged.path, live_) || same_path(staged.path, backup_)) {
        return refuse("staged artifact must not be the live or backup path");
    }
    auto parent = live_.parent_path();
    // A bare name such as norvo has an empty parent. The root path is its own parent, so it needs
    // the second test.
    if (parent.empty() || live_ == live_.root_path()) {
        return refuse("live path must have a parent directory");
    }

    if (auto r = fs.mkdir_all(parent, 0777); !r) {
        return std::unexpected(io_error(parent, r.error()));
    }
    auto const temporary = temporary_path();
    // Uses lstat so that a dangling link also counts as existing. A leftover of an interrupted run
    // is refused here; discard_temporary is what clears it.
    if (fs.lstat(temporary)) {
        return refuse(
            fmt::format("activation temporary path already exists: {}", temporary.string()));
    }

    // Copy, hashing what is written, so that only what was proven is installed.
    auto source = fs.open_read(staged.path, O_NONBLOCK);
    if (!source) {
        return std::unexpected(io_error(staged.path, source.error()));
    }
    // Taken from the open descriptor, so the mode belongs to the file being read even if the path
    // is replaced meanwhile.
    auto source_st = fs.fstat(source->get());
    if (!source_st) {
        return std::unexpected(io_error(staged.path, source_st.error()));
    }
    // Only the owner can read or write the file, and nobody can run it, until its content has been
    // verified.
    auto copy = fs.create_new(temporary, 0600);
    if (!copy) {
        return std::unexpected(io_error(temporary, copy.error()));
    }
    // Wrapped in a lambda so that every failure inside leads to the single cleanup that unlinks
    // the temporary file.
    auto fill = [&]() -> UpdateResult<void> {
        Sha256 hash;
        std::uint64_t count = 0;
        std::vector<std::byte> buf(piece_bytes);
        for (;;) {
            auto n = fs.read(source->get(), buf);
            if (!n) {
                return std::unexpected(io_error(staged.path, n.error()));
            }
            if (*n == 0) {
                break;
            }
            if (auto w = fs.write_all(copy->get(), std::span(buf.data(), *n)); !w) {
                return std::unexpected(io_error(temporary, w.error()));
            }
            hash.update(std::span(buf.data(), *n));
            count += *n;
        }
        auto digest = hash.finish_hex();
        // Compared before the digest so that a short file gets the clearer error: with a staged
        // length of 100 and 60 bytes read, it reports expected 100 and actual 60.
        if (count != staged.length) {
            UpdateError e(UpdateError::Kind::LengthMismatch);
            e.path = staged.path;
            e.expected_length = staged.length;
            e.actual_length = count;
            return std::unexpected(std::move(e));
        }
        if (!same_digest(digest, staged.digest)) {
            UpdateError e(UpdateError::Kind::DigestMismatch);
            e.path = staged.path;
            e.expected = staged.digest;
            e.actual = digest;
            return std::unexpected(std::move(e));
        }
        // Keeps the permission bits and drops the file type: 0100755 becomes 0755. It follows both
        // comparisons, so unverified content never becomes executable.
        if (auto r = fs.fchmod(copy->get(), source_st->st_mode & 07777); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        // The data must reach the disk before the rename. Otherwise a crash could leave the live
        // name pointing at an incomplete program.
        if (auto r = fs.full_fsync(copy->get()); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        return {};
    };
    if (auto r = fill(); !r) {
        (void)fs.unlink(temporary);
        return std::unexpected(std::move(r).error());
    }
    // Lets go of the write descriptor before the file becomes live, since some systems refuse to
    // run a program that is still open for writing.
    copy->reset();

    // On a first installation there is no live file, so no backup is made and backup_path stays
    // unset in the result.
    bool const live_exists = fs.lstat(live_).has_value();
    if (live_exists) {
        // A hard link keeps the live name in place, where a rename would leave a gap. It also
        // fails if the backup name is taken, so an earlier backup is never overwritten.
        if (auto r = fs.link(live_, backup_); !r) {
            (void)fs.unlink(temporary);
            if (r.error().code == EEXIST) {
                return refuse(
                    fmt::format("activation backup already exists: {}", backup_.string()));
            }
            return std::unexpected(io_error(live_, r.error()));
        }
    }
    if (auto r = fs.rename(temporary, live_); !r) {
        (void)fs.unlink(temporary);
        if (live_exists) {
            // The live file was never touched; only the second name goes.
            (void)fs.unlink(backup_);
        }
        return std::unexpected(io_error(live_, r.error()));
    }
    // Makes the new directory entries durable. An error here comes after the swap: the new program
    // is already live and any backup is still there for rollback.
    NORVO_TRY(sync_parent(live_, fs));
    ActivationResult result{.live_path = live_};
    if (live_exists) {
        result.backup_path = backup_;
    }
    return result;
}

// Succeeds when there is nothing to remove, so it can be repeated. Only a regular file is deleted,
// and one that vanishes between the check and the unlink counts as removed.
UpdateResult<void> SingleFileActivation::discard_temporary() const {
    auto const temporary = temporary_path();
    auto st = fs_->lstat(temporary);
    if (!st) {
        if (st.error().code == ENOENT) {
            return {};
        }
        return std::unexpected(io_error(temporary, st.error()));
    }
    if (!S_ISREG(st->st_mode)) {
        return refuse(
            fmt::format("activation temporary path is not a file: {}", temporary.string()));
    }
    if (auto r = fs_->unlink(temporary); !r && r.error().code != ENOENT) {
        return std::unexpected(io_error(temporary, r.error()));
    }
    return {};
}

// Returns the failed path on success, even when no file was stored there because the swap never
// happened or the live file was gone.
UpdateResult<std::filesystem::path> SingleFileActivation::rollback(
    InstallationIdentity const& identity) const {
    FileSystem const& fs = *fs_;
    NORVO_TRY(common_checks(identity));
    NORVO_TRY(validate_identity_paths(identity));
    auto backup_st = fs.stat(backup_);
    if (!backup_st || !S_ISREG(backup_st->st_mode)) {
        return refuse(fmt::format("rollback backup is missing: {}", backup_.string()));
    }
    auto const failed = failed_path();
    auto const live_st = fs.lstat(live_);
    // Same device and inode mean two names for one file. If activation stopped after the link,
    // both names show inode 10; after the rename, live shows 11 and backup 10. The first case
    // needs its own branch because renaming one hard link onto another of the same file does
    // nothing and would leave the backup behind.
    if (live_st && live_st->st_dev == backup_st->st_dev && live_st->st_ino == backup_st->st_ino) {
        // Linked but never renamed: the old program is live and the backup is only its second
        // name, so nothing failed and nothing needs to move back.
        if (auto r = fs.unlink(backup_); !r) {
            return std::unexpected(io_error(backup_, r.error()));
        }
        NORVO_TRY(discard_temporary());
        NORVO_TRY(sync_parent(live_, fs));
        return failed;
    }
    NORVO_TRY(discard_temporary());
    // Records whether this call created the failed name, so that the error path below removes only
    // its own link.
    bool linked = false;
    if (live_st) {
        // An older failed file of the same transaction gives way, as a rename would replace it.
        if (auto r = fs.unlink(failed); !r && r.error().code != ENOENT) {
            return std::unexpected(io_error(failed, r.error()));
        }
        // Keeps the replaced program under a second name while the live name stays usable until
        // the rename.
        if (auto r = fs.link(live_, failed); !r) {
            return std::unexpected(io_error(live_, r.error()));
        }
        linked = true;
    }
    // Restores the old program in one step and uses up the backup, so another rollback finds it
    // missing. If the rename fails, the newer program is still live and only the extra name is
    // removed.
    if (auto r = fs.rename(backup_, live_); !r) {
        if (linked) {
            (void)fs.unlink(failed);
        }
        return std::unexpected(io_error(live_, r.error()));
    }
    NORVO_TRY(sync_parent(live_, fs));
    return failed;
}

}  // namespace norvo_update

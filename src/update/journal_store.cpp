/*
 * Turns a journal into JSON text and back, and moves that text to and from disk through the
 * store's FileSystem. save validates before it touches the disk and load validates after decoding,
 * so a journal that breaks the rules is neither written nor handed out. Errors travel back as
 * UpdateResult values, and the first one ends the operation.
 */
#include "update/journal_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "update/digest.hpp"
#include "update/staging.hpp"
#include "update/temporary_file.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update {

UpdateResult<std::string> JournalStore::serialise(UpdateJournal const& journal) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    norvo_json::Codec<UpdateJournal>::write(w, journal);
    // write returns nothing, so bad bytes show up through this flag alone; it has to be read after
    // the whole journal is written and before the text is returned.
    if (w.invalid_utf8_field()) {
        return std::unexpected(
            UpdateError::from_json(norvo_json::custom("path contains invalid UTF-8 characters")));
    }
    return out;
}

UpdateResult<UpdateJournal> JournalStore::load() const {
    std::string text;
    if (trust_ == JournalTrust::owner) {
        auto trusted =
            read_trusted_file("update journal", path_, TrustedMode::not_writable_by_others, *fs_);
        if (!trusted) {
            UpdateError e = std::move(trusted).error();
            // Helper errors are relabelled so that callers see a journal problem. Other kinds keep
            // their label.
            if (e.kind == UpdateError::Kind::Helper) {
                e.kind = UpdateError::Kind::Journal;
            }
            return std::unexpected(std::move(e));
        }
        text = std::move(*trusted);
    } else {
        auto fd = fs_->open_read(path_);
        if (!fd) {
            return std::unexpected(io_error(path_, fd.error()));
        }
        text = NORVO_TRY(read_descriptor(fd->get(), path_, *fs_));
    }
    auto journal = norvo_json::decode<UpdateJournal>(text);
    if (!journal) {
        return std::unexpected(UpdateError::from_json(std::move(journal).error()));
    }
    // Runs after decoding, so a journal of another schema whose shape does not decode is reported
    // as a JSON error instead.
    if (journal->schema_version != 1) {
        return std::unexpected(UpdateError::journal(
            fmt::format("unsupported journal schema version {}", journal->schema_version)));
    }
    NORVO_TRY(journal->validate());
    return std::move(*journal);
}

UpdateResult<void> JournalStore::save(UpdateJournal const& journal) const {
    FileSystem const& fs = *fs_;
    NORVO_TRY(journal.validate());
    auto parent = path_.parent_path();
    // Refuses "journal.json" (empty parent), "/" (the root itself) and "state/" (no file name).
    if (parent.empty() || path_ == path_.root_path() || !path_.has_filename()) {
        return std::unexpected(UpdateError::journal("journal path must have a parent directory"));
    }
    if (auto r = fs.mkdir_all(parent, 0777); !r) {
        return std::unexpected(io_error(parent, r.error()));
    }
    // Made before the temporary file exists, so a failure here leaves nothing to clean up.
    auto text = NORVO_TRY(serialise(journal));
    // Its writers hold the update lock: what a killed one left goes first.
    remove_stale_temporaries(path_, fs);
    auto made = create_temporary_beside(path_, 0644, fs);
    if (!made) {
        return std::unexpected(io_error(made.error().path, made.error()));
    }
    auto const temporary = made->path;
    // The lambda takes over the descriptor and keeps it until save returns, so it is still held
    // during the rename and the clean-up.
    auto write = [&, fd = std::move(made->fd)]() -> UpdateResult<void> {
        if (auto r = fs.write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size())));
            !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        // Must come before the rename; otherwise a crash could leave the final name on a file
        // whose bytes never reached the disk.
        if (auto r = fs.full_fsync(fd.get()); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        if (auto r = fs.rename(temporary, path_); !r) {
            return std::unexpected(io_error(path_, r.error()));
        }
        // A failure here comes after the rename: save reports an error although the path already
        // names the new journal.
        return sync_parent(path_, fs);
    };
    auto r = write();
    // The result of the removal is dropped so that the caller gets the error that stopped the
    // write.
    if (!r) {
        (void)fs.unlink(temporary);
    }
    return r;
}

}  // namespace norvo_update

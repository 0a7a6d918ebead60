/*
 * Derives the file names that belong to one helper request and writes those files so that each
 * appears complete or not at all. Requests go through `publish`, the helper's own files through
 * `write_private_atomic`; both check the folder, refuse occupied names and end in `link_new_file`.
 * The last function fills a request from an update journal and the activation paths, checks it
 * against that journal and publishes it.
 */
#include "update/helper_request_store.hpp"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "update/digest.hpp"
#include "update/helper_paths.hpp"
#include "update/temporary_file.hpp"
#include "update/transaction.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update::helper {

namespace {

std::unexpected<UpdateError> refuse(std::string text) {
    return std::unexpected(UpdateError::helper(std::move(text)));
}

// Whether anything, a dangling link included, is at the path.
UpdateResult<bool> occupied(FileSystem const& fs, std::filesystem::path const& path) {
    auto st = fs.lstat(path);
    if (st) {
        return true;
    }
    if (st.error().code == ENOENT) {
        return false;
    }
    // Other errors, such as a folder that may not be searched, do not tell whether the name is
    // free, so they are passed up and not read as "free".
    return std::unexpected(io_error(path, st.error()));
}

// Writes a new private temporary file of a random name, flushes it and hard-links it to the
// final name, which never replaces anything; the temporary name is removed on every outcome,
// and so are those a killed writer of the same file left.
UpdateResult<void> link_new_file(FileSystem const& fs, std::filesystem::path const& final_path,
                                 std::string_view text, bool set_mode) {
    // Runs before the new temporary exists, so the sweep cannot meet the file this call is about
    // to write.
    remove_stale_temporaries(final_path, fs);
    auto made = create_temporary_beside(final_path, 0600, fs);
    if (!made) {
        return std::unexpected(io_error(made.error().path, made.error()));
    }
    auto const temporary = made->path;
    // The steps sit in a lambda so that each early return comes back to the single cleanup below.
    // The descriptor moves into the closure and so lives until this function returns.
    auto write = [&, fd = std::move(made->fd)]() -> UpdateResult<void> {
        if (auto r = fs.write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size())));
            !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        // The contents must reach the disk before the final name exists; otherwise a crash could
        // leave that name on an empty or partial file.
        if (auto r = fs.full_fsync(fd.get()); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        // A mode given at creation can be narrowed by the umask; `fchmod` is not subject to it and
        // sets exactly 0600.
        if (set_mode) {
            if (auto r = fs.fchmod(fd.get(), 0600); !r) {
                return std::unexpected(io_error(temporary, r.error()));
            }
        }
        // A link never replaces a name that exists.
        if (auto r = fs.link(temporary, final_path); !r) {
            return std::unexpected(io_error(final_path, r.error()));
        }
        // The file now has two names and this drops the temporary one. An error from here on
        // leaves the final name in place, so a second attempt finds the path occupied.
        if (auto r = fs.unlink(temporary); !r) {
            return std::unexpected(io_error(temporary, r.error()));
        }
        return sync_parent(final_path, fs);
    };
    auto r = write();
    // The outcome of this removal is ignored so that the caller gets the error that stopped the
    // write.
    if (!r) {
        (void)fs.unlink(temporary);
    }
    return r;
}

}  // namespace

// Builds a hidden name beside the request: for the store path "/data/request.json", the id "r1"
// and the suffix "claimed" give "/data/.r1.claimed". The id is checked first because it becomes
// part of a file name.
UpdateResult<std::filesystem::path> HelperRequestStore::side_path(std::string_view request_id,
                                                                  std::string_view suffix) const {
    NORVO_TRY(validate_segment("request_id", request_id));
    auto folder = path_.parent_path();
    // A bare "request.json" has no parent folder, and "/data/" ends without a file name; both are
    // refused.
    if (folder.empty() || path_ == path_.root_path() || !path_.has_filename()) {
        return refuse("helper request path has no parent");
    }
    auto joined = folder / fmt::format(".{}.{}", request_id, suffix);
    NORVO_TRY(validate_store_path(joined));
    return joined;
}

UpdateResult<std::filesystem::path> HelperRequestStore::claimed_path(std::string_view id) const {
    return side_path(id, "claimed");
}

UpdateResult<std::filesystem::path> HelperRequestStore::claim_metadata_path(
    std::string_view id) const {
    return side_path(id, "claim.json");
}

UpdateResult<std::filesystem::path> HelperRequestStore::launch_record_path(
    std::string_view id) const {
    return side_path(id, "launch.json");
}

UpdateResult<std::filesystem::path> HelperRequestStore::result_path(std::string_view id) const {
    return side_path(id, "result.json");
}

UpdateResult<bool> HelperRequestStore::exists(std::filesystem::path const& path) const {
    return occupied(*fs_, path);
}

UpdateResult<bool> HelperRequestStore::result_exists(std::string_view id) const {
    // An id that cannot form a path comes back as an error, not as `false`.
    return exists(NORVO_TRY(result_path(id)));
}

UpdateResult<bool> HelperRequestStore::launch_record_exists(std::string_view id) const {
    return exists(NORVO_TRY(launch_record_path(id)));
}

UpdateResult<void> HelperRequestStore::publish_text(std::filesystem::path const& final_path,
                                                    std::string const& text, bool set_mode) const {
    return link_new_file(*fs_, final_path, text, set_mode);
}

UpdateResult<void> HelperRequestStore::publish(HelperRequest const& request) const {
    NORVO_TRY(request.validate());
    NORVO_TRY(validate_store_path(path_));
    auto folder = path_.parent_path();
    if (folder.empty() || path_ == path_.root_path() || !path_.has_filename()) {
        return refuse("helper request path must have a parent directory");
    }
    if (auto r = fs_->mkdir_all(folder, 0777); !r) {
        return std::unexpected(io_error(folder, r.error()));
    }
    // Checked after creation, because the mode of a new folder depends on the umask: 0777 under
    // umask 002 gives 0775, which is refused here.
    NORVO_TRY(reject_group_or_other_writable("helper request directory", folder, *fs_));
    auto claimed = NORVO_TRY(claimed_path(request.request_id));
    auto claim = NORVO_TRY(claim_metadata_path(request.request_id));
    auto result = NORVO_TRY(result_path(request.request_id));
    // The request path alone is not enough: claiming renames the request away and leaves that path
    // free. The side files show that the same id was already claimed or finished.
    std::filesystem::path const* const occupied[] = {&path_, &claimed, &claim, &result};
    for (auto const* p : occupied) {
        if (NORVO_TRY(exists(*p))) {
            return refuse(fmt::format("helper request publication path is already occupied: {}",
                                      p->string()));
        }
    }
    auto text = NORVO_TRY(serialise(request));
    return publish_text(path_, text, true);
}

UpdateResult<void> HelperRequestStore::publish_helper_file(std::filesystem::path const& path,
                                                           std::string const& text) const {
    return write_private_atomic(path, text, *fs_);
}

UpdateResult<HelperResult> HelperRequestStore::read_result(std::string_view request_id) const {
    auto path = NORVO_TRY(result_path(request_id));
    auto text = NORVO_TRY(
        read_trusted_file("helper result file", path, TrustedMode::not_writable_by_others, *fs_));
    auto result = NORVO_TRY(parse_document<HelperResult>(text));
    NORVO_TRY(result.validate());
    return result;
}

UpdateResult<void> write_private_atomic(std::filesystem::path const& path, std::string_view text,
                                        FileSystem const& fs) {
    NORVO_TRY(validate_store_path(path));
    auto folder = path.parent_path();
    if (folder.empty() || path == path.root_path() || !path.has_filename()) {
        return refuse("helper result path must have a parent directory");
    }
    // Must be looked up before `mkdir_all`, after which a new folder and an old one look alike.
    auto before = fs.stat(folder);
    bool const was_folder = before && S_ISDIR(before->st_mode);
    if (auto r = fs.mkdir_all(folder, 0777); !r) {
        return std::unexpected(io_error(folder, r.error()));
    }
    if (!was_folder) {
        // Sets 0700 whatever the umask is. A folder that was there before keeps its mode and only
        // has to pass the check below.
        if (auto r = norvo_platform::sys::chmod(folder, 0700); !r) {
            return std::unexpected(io_error(folder, r.error()));
        }
    }
    NORVO_TRY(reject_group_or_other_writable("helper result directory", folder, fs));
    // Gives a clear message in the usual case. If another writer takes the name after this check,
    // the hard link still fails.
    if (NORVO_TRY(occupied(fs, path))) {
        return refuse(fmt::format("helper result path is already occupied: {}", path.string()));
    }
    return link_new_file(fs, path, text, false);
}

}  // namespace norvo_update::helper

namespace norvo_update {

UpdateResult<helper::HelperRequest> UpdateTransaction::publish_helper_request(
    helper::HelperRequestStore const& store, std::string request_id,
    SingleFileActivation const& activation, std::filesystem::path reconcile_lock_path) const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Tests the clock's own ticks before rounding, so even half a second before 1970 is refused.
    if (since.count() < 0) {
        return std::unexpected(UpdateError::helper(
            fmt::format("clock before Unix epoch: {}s",
                        -std::chrono::duration_cast<std::chrono::seconds>(since).count())));
    }
    helper::HelperRequest request;
    request.request_id = std::move(request_id);
    request.transaction_id = journal_.transaction_id;
    request.component = journal_.component;
    request.action = helper::HelperAction::apply;
    request.journal_path = store_.path();
    request.expected_program = activation.live_path();
    request.backup_path = activation.backup_path();
    request.reconcile_lock_path = std::move(reconcile_lock_path);
    // Records the process that runs this line, so the call belongs in the process that is to be
    // named as the controller.
    request.controller_pid = static_cast<std::uint32_t>(::getpid());
    request.created_at_unix =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    NORVO_TRY(request.validate());
    // Both checks come before `publish`, so a request that disagrees with the journal leaves no
    // file behind.
    NORVO_TRY(request.validate_against_journal(journal_));
    NORVO_TRY(store.publish(request));
    return request;
}

}  // namespace norvo_update

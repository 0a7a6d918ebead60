#pragma once

#include <filesystem>
#include <string_view>

#include "update/file_system.hpp"
#include "update/helper_documents.hpp"

namespace norvo_update::helper {

/// Stores `bytes` at `target` once, privately: the folder is made (0700 when it did not exist)
/// and must not be writable by group or others; anything at the target, a dangling link
/// included, refuses the write; a new 0600 temporary file of a random name (see
/// `create_temporary_beside`) is written, flushed and hard-linked to the target, so an
/// existing file is never replaced; then the folder is flushed. The temporary name is removed
/// whatever happens, and so are the temporaries of the same target a killed writer left.
UpdateResult<void> write_private_atomic(std::filesystem::path const& target, std::string_view bytes,
                                        FileSystem const& fs = real_file_system());

/// What a claim returns: the request as read and where it now lies.
struct ClaimedRequest {
    HelperRequest request;
    std::filesystem::path claimed_path;
};

/// The files of one helper request: the request at the store's path and its side files
/// ".{id}.claimed", ".{id}.claim.json", ".{id}.launch.json", ".{id}.result.json" beside it.
class HelperRequestStore {
public:
    explicit HelperRequestStore(std::filesystem::path request_path,
                                FileSystem const& fs = real_file_system())
        : path_(std::move(request_path)), fs_(&fs) {}

    std::filesystem::path const& path() const { return path_; }

    UpdateResult<std::filesystem::path> claimed_path(std::string_view request_id) const;
    UpdateResult<std::filesystem::path> claim_metadata_path(std::string_view request_id) const;
    UpdateResult<std::filesystem::path> launch_record_path(std::string_view request_id) const;
    UpdateResult<std::filesystem::path> result_path(std::string_view request_id) const;

    UpdateResult<bool> result_exists(std::string_view request_id) const;
    UpdateResult<bool> launch_record_exists(std::string_view request_id) const;

    /// Publishes the request once: written to a private temporary file (0600), flushed, then
    /// hard-linked to the request path, which never replaces anything.
    UpdateResult<void> publish(HelperRequest const& request) const;

    /// Publishes one of the helper's own files (claim metadata, launch record, result) with
    /// `write_private_atomic`.
    UpdateResult<void> publish_helper_file(std::filesystem::path const& path,
                                           std::string const& text) const;

    /// The request, read from one descriptor opened without following a link, checked.
    UpdateResult<HelperRequest> read() const;

    /// The request as claimed: read, then renamed to ".{id}.claimed" (never over an existing
    /// one) and proven to be the file read; then the claim record is written once.
    UpdateResult<ClaimedRequest> claim() const;

    UpdateResult<HelperRequest> read_claimed(std::string_view request_id) const;
    UpdateResult<HelperClaim> read_claim(std::string_view request_id) const;

    /// Puts the claimed request back at the request path, which must be free, and removes the
    /// claim record; refused when a result exists or the files do not match `expected`.
    UpdateResult<void> requeue_claim(HelperRequest const& expected) const;

    /// Stores the launch record once; an existing one is never replaced.
    UpdateResult<void> publish_launch_record(HelperLaunchRecord const& record) const;
    UpdateResult<HelperLaunchRecord> read_launch_record(std::string_view request_id) const;
    /// Removes the launch record; one already gone is no error.
    UpdateResult<void> discard_launch_record(std::string_view request_id) const;
    /// Stores the result once; while one exists every further publication fails.
    UpdateResult<void> publish_result(HelperResult const& result) const;

    /// Reads and validates the result, opened without following a link and proven through
    /// that descriptor to be a regular file no one else may change.
    UpdateResult<HelperResult> read_result(std::string_view request_id) const;

private:
    UpdateResult<std::filesystem::path> side_path(std::string_view request_id,
                                                  std::string_view suffix) const;
    UpdateResult<void> publish_text(std::filesystem::path const& final_path,
                                    std::string const& text, bool set_mode) const;
    UpdateResult<bool> exists(std::filesystem::path const& path) const;
    UpdateResult<HelperRequest> read_request_file(std::filesystem::path const& path,
                                                  std::string_view label,
                                                  struct stat* identity) const;

    std::filesystem::path path_;
    FileSystem const* fs_;
};

}  // namespace norvo_update::helper

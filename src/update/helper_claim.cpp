#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/digest.hpp"
#include "update/helper_paths.hpp"
#include "update/helper_request_store.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update::helper {

namespace {

UpdateError refused(std::string text) { return UpdateError::helper(std::move(text)); }

UpdateResult<std::string> read_all(FileSystem const& fs, int fd,
                                   std::filesystem::path const& path) {
    std::string out;
    std::vector<std::byte> piece(piece_bytes);
    for (;;) {
        auto n = fs.read(fd, piece);
        if (!n) {
            return std::unexpected(io_error(path, n.error()));
        }
        if (*n == 0) {
            return out;
        }
        out.append(reinterpret_cast<char const*>(piece.data()), *n);
    }
}

bool same_file(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

UpdateResult<HelperRequest> HelperRequestStore::read_request_file(std::filesystem::path const& path,
                                                                  std::string_view label,
                                                                  struct stat* identity) const {
    NORVO_TRY(validate_store_path(path));
    // One descriptor, opened without following a link, is checked and read: the file checked
    // is the file read. As root, the file and every folder above it must be root's.
    auto fd = NORVO_TRY(open_trusted_file(label, path, TrustedMode::not_writable_by_others, *fs_));
    auto st = fs_->fstat(fd.get());
    if (!st) {
        return std::unexpected(io_error(path, st.error()));
    }
    auto text = NORVO_TRY(read_all(*fs_, fd.get(), path));
    auto request = NORVO_TRY(parse_document<HelperRequest>(text));
    NORVO_TRY(request.validate());
    if (identity != nullptr) {
        *identity = *st;
    }
    return request;
}

UpdateResult<HelperRequest> HelperRequestStore::read() const {
    return read_request_file(path_, "helper request file", nullptr);
}

UpdateResult<ClaimedRequest> HelperRequestStore::claim() const {
    struct stat read_identity {};

    auto request = NORVO_TRY(read_request_file(path_, "helper request file", &read_identity));
    auto claimed = NORVO_TRY(claimed_path(request.request_id));
    // Never over an existing claim: a second claimer, or a planted file, fails here.
    if (auto r = fs_->rename_no_replace(path_, claimed); !r) {
        return std::unexpected(io_error(path_, r.error()));
    }
    // The file renamed must be the one read; a request swapped in between goes back.
    auto now_there = fs_->lstat(claimed);
    if (!now_there || !same_file(*now_there, read_identity)) {
        (void)fs_->rename_no_replace(claimed, path_);
        return std::unexpected(refused("the request changed while it was being claimed"));
    }
    NORVO_TRY(sync_parent(path_, *fs_));
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0) {
        return std::unexpected(refused("clock before Unix epoch: the time is before 1970"));
    }
    HelperClaim record;
    record.request_id = request.request_id;
    record.transaction_id = request.transaction_id;
    record.claimer_pid = static_cast<std::uint32_t>(::getpid());
    record.claimed_at_unix = static_cast<std::uint64_t>(seconds);
    NORVO_TRY(record.validate());
    auto const record_path = NORVO_TRY(claim_metadata_path(request.request_id));
    auto const text = NORVO_TRY(serialise(record));
    NORVO_TRY(publish_helper_file(record_path, text));
    return ClaimedRequest{std::move(request), std::move(claimed)};
}

UpdateResult<HelperRequest> HelperRequestStore::read_claimed(std::string_view request_id) const {
    auto const path = NORVO_TRY(claimed_path(request_id));
    auto request = NORVO_TRY(read_request_file(path, "claimed helper request file", nullptr));
    if (request.request_id != request_id) {
        return std::unexpected(refused("claimed request id does not match its path"));
    }
    return request;
}

UpdateResult<HelperClaim> HelperRequestStore::read_claim(std::string_view request_id) const {
    auto const path = NORVO_TRY(claim_metadata_path(request_id));
    NORVO_TRY(validate_store_path(path));
    auto text = NORVO_TRY(read_trusted_file("helper claim metadata file", path,
                                            TrustedMode::not_writable_by_others, *fs_));
    auto record = NORVO_TRY(parse_document<HelperClaim>(text));
    NORVO_TRY(record.validate());
    if (record.request_id != request_id) {
        return std::unexpected(refused("claim metadata request id does not match its path"));
    }
    return record;
}

UpdateResult<void> HelperRequestStore::requeue_claim(HelperRequest const& expected) const {
    NORVO_TRY(expected.validate());
    auto const claimed_request = NORVO_TRY(read_claimed(expected.request_id));
    if (!(claimed_request == expected)) {
        return std::unexpected(refused("claimed request does not match the requeue request"));
    }
    if (NORVO_TRY(result_exists(expected.request_id))) {
        return std::unexpected(
            refused("helper result already exists; refusing to requeue the claim"));
    }
    auto const record = NORVO_TRY(read_claim(expected.request_id));
    NORVO_TRY(record.validate_against_request(expected));
    auto const claimed = NORVO_TRY(claimed_path(expected.request_id));
    auto const record_path = NORVO_TRY(claim_metadata_path(expected.request_id));
    if (NORVO_TRY(exists(path_))) {
        return std::unexpected(
            refused("cannot requeue a claim while the request path is occupied"));
    }
    // No-replace: a file that appears at the request path after the look-up is kept.
    if (auto r = fs_->rename_no_replace(claimed, path_); !r) {
        if (r.error().code == EEXIST) {
            return std::unexpected(
                refused("cannot requeue a claim while the request path is occupied"));
        }
        return std::unexpected(io_error(claimed, r.error()));
    }
    NORVO_TRY(sync_parent(path_, *fs_));
    if (auto r = fs_->unlink(record_path); !r) {
        if (r.error().code == ENOENT) {
            return {};
        }
        return std::unexpected(io_error(record_path, r.error()));
    }
    return sync_parent(path_, *fs_);
}

}  // namespace norvo_update::helper

/*
 * Makes the record of a finished helper run and handles the launch record, from storing to
 * removal. Both publishing methods validate the record, derive its path from the request id,
 * serialise it and leave the writing to `publish_helper_file`, which refuses an occupied path. A
 * launch record therefore has to be discarded before another can be stored under the same id.
 */
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "update/digest.hpp"
#include "update/helper_paths.hpp"
#include "update/helper_request_store.hpp"
#include "update/trusted_file.hpp"

namespace norvo_update::helper {

namespace {

UpdateError refused(std::string text) { return UpdateError::helper(std::move(text)); }

}  // namespace

UpdateResult<HelperResult> HelperResult::completed(HelperRequest const& request,
                                                   HelperOutcome outcome,
                                                   std::optional<TransactionState> final_state,
                                                   std::optional<std::string> error) {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Tested while the number is still signed: -1 cast to `std::uint64_t` would become
    // 18446744073709551615.
    if (seconds < 0) {
        return std::unexpected(refused("clock before Unix epoch: the time is before 1970"));
    }
    HelperResult result;
    result.request_id = request.request_id;
    result.transaction_id = request.transaction_id;
    result.outcome = outcome;
    result.final_state = final_state;
    result.error = std::move(error);
    result.completed_at_unix = static_cast<std::uint64_t>(seconds);
    NORVO_TRY(result.validate());
    return result;
}

UpdateResult<void> HelperRequestStore::publish_launch_record(
    HelperLaunchRecord const& record) const {
    auto const path = NORVO_TRY(launch_record_path(record.request_id));
    NORVO_TRY(record.validate());
    auto const text = NORVO_TRY(serialise(record));
    return publish_helper_file(path, text);
}

UpdateResult<HelperLaunchRecord> HelperRequestStore::read_launch_record(
    std::string_view request_id) const {
    auto const path = NORVO_TRY(launch_record_path(request_id));
    auto text = NORVO_TRY(read_trusted_file("helper launch record file", path,
                                            TrustedMode::not_writable_by_others, *fs_));
    auto record = NORVO_TRY(parse_document<HelperLaunchRecord>(text));
    NORVO_TRY(record.validate());
    // The file was found by an id, so the id inside must be the same one; a valid record that lies
    // under another request's name is refused.
    if (record.request_id != request_id) {
        return std::unexpected(refused("helper launch record request id does not match its path"));
    }
    return record;
}

UpdateResult<void> HelperRequestStore::discard_launch_record(std::string_view request_id) const {
    auto const path = NORVO_TRY(launch_record_path(request_id));
    if (auto r = fs_->unlink(path); !r) {
        // A record already gone counts as removed, so the call can be repeated; no folder entry
        // changed, hence no flush.
        if (r.error().code == ENOENT) {
            return {};
        }
        return std::unexpected(io_error(path, r.error()));
    }
    // Flushes the folder, as the removal is a change to the folder and not to the file.
    return sync_parent(path, *fs_);
}

UpdateResult<void> HelperRequestStore::publish_result(HelperResult const& result) const {
    NORVO_TRY(result.validate());
    auto const path = NORVO_TRY(result_path(result.request_id));
    auto const text = NORVO_TRY(serialise(result));
    return publish_helper_file(path, text);
}

}  // namespace norvo_update::helper

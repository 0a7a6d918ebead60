#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "machine/tools/upload/errors.hpp"
#include "machine/tools/upload/upload_dir.hpp"
#include "tools/file_upload.hpp"
#include "tools/tool_error.hpp"

/// The upload index: every transfer the receiver knows, in one private file read whole, checked
/// and written back whole under the receiver lock.
namespace norvo_machine::tools::upload {

using norvo_machine::sys::upload::IoError;
using norvo_machine::sys::upload::UploadDir;
using norvo_machine::sys::upload::UploadIdentity;
using norvo_tools::ToolError;

namespace store {

inline constexpr std::uint64_t max_size = 268435456;
inline constexpr std::uint64_t max_active_size = 536870912;
inline constexpr std::size_t max_records = 132;
inline constexpr std::size_t max_active = 4;
inline constexpr std::uint64_t lifetime_secs = 900;
inline constexpr std::uint64_t chunk_max_bytes = 1048576;
inline constexpr std::string_view stage_prefix = ".norvo-upload-";
inline constexpr std::size_t max_receipts = 128;

enum class Phase { allocating, uploading, prepared, committed, aborted, expired };

std::string_view phase_name(Phase p);

inline bool terminal(Phase p) { return p >= Phase::committed; }

struct Stage {
    std::string name;
    std::optional<UploadIdentity> directory{};
    std::optional<UploadIdentity> file{};

    bool operator==(Stage const&) const = default;
};

struct Record {
    std::string transfer;
    std::string owner;
    std::string path;
    UploadIdentity parent;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t offset = 0;
    bool mkdirs = false;
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;
    std::optional<std::uint64_t> finished_at{};
    Phase phase = Phase::allocating;
    std::optional<Stage> stage{};

    /// Before committed, or still holding staging data.
    bool active() const { return !terminal(phase) || stage.has_value(); }

    /// The tools' answer for this record.
    norvo_tools::file_upload::FsUploadOut output() const;

    bool operator==(Record const&) const = default;
};

using Records = std::map<std::string, Record>;

/// `created_at` + 900, saturating.
std::uint64_t expiry_of(std::uint64_t created_at);

/// The index text: compact, records by id, members in their fixed order, nulls written.
std::string encode(Records const& records);

enum class DecodeError { invalid, unsupported };

/// Reads and checks an index text.
std::expected<Records, DecodeError> decode(std::string_view text);

/// Whether the records keep every record and index invariant.
bool valid(Records const& records);

/// One opened index, holding the receiver lock until it goes.
class Store {
public:
    /// Opens (creating) the uploads folder, takes the lock and reads the index.
    static std::expected<Store, ToolError> open(
        std::filesystem::path const& folder,
        sys::upload::Syscalls const& syscalls = sys::upload::real_syscalls());

    sys::upload::Syscalls const& syscalls() const { return dir_.syscalls(); }

    std::expected<void, ToolError> save();
    std::expected<void, ToolError> put(Record const& record);
    /// The record of `transfer` when it is `owner`'s; nothing when there is none.
    std::expected<std::optional<Record>, ToolError> find(std::string_view transfer,
                                                         std::string_view owner) const;

    // Upkeep; `now` is the wall clock in Unix seconds.

    /// Settles a `prepared` record from the disk; true when it is committed afterwards.
    std::expected<bool, ToolError> reconcile(Record& record, Cancel const& cancel,
                                             std::uint64_t now);
    /// Ends an unfinished record whose time is up (a published one is committed instead).
    std::expected<void, ToolError> expire(Record& record, Cancel const& cancel, std::uint64_t now);
    /// Removes a finished record's staging area where it can; logs what it cannot.
    void cleanup_terminal(Record& record);
    /// Keeps at most 128 finished records, never `keep`.
    std::expected<void, ToolError> prune(std::optional<std::string> const& keep);
    /// Reconciles, expires, cleans and prunes the whole index.
    std::expected<void, ToolError> maintain(Cancel const& cancel, std::uint64_t now);

    Records const& records() const { return records_; }

    Records& records() { return records_; }

    UploadDir const& dir() const { return dir_; }

private:
    Store(UploadDir dir, Records records, norvo_platform::UniqueFd lock)
        : dir_(std::move(dir)), records_(std::move(records)), lock_(std::move(lock)) {}

    UploadDir dir_;
    Records records_;
    norvo_platform::UniqueFd lock_;
};

}  // namespace store

}  // namespace norvo_machine::tools::upload

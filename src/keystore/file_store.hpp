#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "keystore/file_syscalls.hpp"
#include "keystore/key_store.hpp"

namespace norvo_keystore::file {

/// Who a new file is given to.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

/// The first 16 bytes of a retired key file, whose key moved to another store.
inline constexpr std::string_view moved_marker = "norvo-key-moved ";

/// Private key files in one folder: each holds exactly the 32 raw bytes of its key, or the
/// retired-key line once the key moved elsewhere. A key file is never written over by `set`;
/// only `replace` (and `retire` through it) changes one, by one atomic rename.
class FileStore final : public KeyStore {
public:
    /// A store on `folder`, which need not exist yet. `sys` must outlive the store.
    explicit FileStore(std::filesystem::path folder, Syscalls const& sys = real_syscalls());

    std::filesystem::path const& folder() const { return folder_; }

    /// The folder joined with the account's file name.
    std::filesystem::path path(Account account) const;

    /// Answers `StoreKind::file`.
    StoreKind backend() const override;

    /// The key in the account's file; nothing when the file does not exist. A file with other
    /// links is read (a temporary name of a crashed writer linked to it is removed). Fails with
    /// `exposed` (group or others have any access, content not read), `moved` (the file is
    /// retired), `bad_length` (other than 32 bytes, with the file's size) or `io`.
    Result<Lookup> get(Account account) const override;

    /// Writes a new key file (mode 0600, folder created 0700 when missing) by renaming a flushed
    /// temporary file to the final name in one step that refuses an existing name (linking it
    /// where the file system cannot). An existing file fails with `exists` and stays as it was.
    /// Run as root in a folder of another user, the file is given to that user. A failure to
    /// flush the folder afterwards is `io`, although the key is in place.
    Result<void> set(Account account, Material const& material) const override;

    /// Removes the account's key file; a missing file is not an error.
    Result<void> remove(Account account) const override;

    /// Replaces the account's file whole with `bytes` (any length) by one atomic rename of a
    /// flushed temporary file, then flushes the folder. Fails with `io` for the final path; the
    /// old content is then still in place unless the folder flush alone failed.
    Result<void> replace(Account account, std::span<std::byte const> bytes) const;

    /// Replaces the account's file with the retired-key line naming the store that now holds
    /// the key and the key's fingerprint.
    Result<void> retire(Account account, StoreKind now_in, std::string_view fingerprint) const;

private:
    Result<void> sync_folder(std::filesystem::path const& final_path) const;
    /// The owner a new file in the folder gets: the folder's owner when root writes in a folder
    /// root does not own, else nothing (the creator's).
    Result<std::optional<FileOwner>> new_file_owner(std::filesystem::path const& final_path) const;
    void drop_leftover_names(Account account, struct stat const& key) const;

    std::filesystem::path folder_;
    Syscalls const* sys_;
};

/// The retired-key line: the marker, "v1 ", the store kind's name, a space, the fingerprint and
/// a line feed.
std::string retired_line(StoreKind now_in, std::string_view fingerprint);

/// Creates `path` (failing if it exists) with mode 0600, gives it to `owner` when one is named,
/// writes all of `bytes` and flushes them to stable storage. Returns the first failure.
std::expected<void, IoError> write_private(std::filesystem::path const& path,
                                           std::span<std::byte const> bytes,
                                           Syscalls const& sys = real_syscalls(),
                                           std::optional<FileOwner> owner = std::nullopt);

/// A temporary path that belongs to `path`: ".{name}.{pid}.{16 random hex digits}.tmp" in the
/// same folder. Fails when `path` has no file name or the system has no random bytes.
std::expected<std::filesystem::path, IoError> temp_name(std::filesystem::path const& path);

}  // namespace norvo_keystore::file

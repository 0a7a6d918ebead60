#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "machine/toolbox/cancel.hpp"
#include "machine/tools/upload/store.hpp"
#include "machine/tools/upload/upload_dir.hpp"

namespace norvo_machine {
class Toolbox;
}

/// The staging area of a transfer: a private folder beside the target holding one file "data",
/// every part re-opened from the recorded parent and compared by identity before it is used.
namespace norvo_machine::tools::upload::files {

using norvo_platform::UniqueFd;

template <class T>
using Checked = std::expected<T, ToolError>;

/// ".norvo-upload-" and 32 lowercase hexadecimal digits of fresh randomness.
Checked<std::string> stage_name();

/// The last component of `path`, a normal name.
Checked<std::string> target_name(std::filesystem::path const& path);

/// The target's parent folder, created (0700) with `mkdirs`.
Checked<UploadDir> target_parent(std::filesystem::path const& path, bool mkdirs,
                                 sys::upload::Syscalls const& syscalls);

/// The recorded parent folder, which must still have the recorded identity.
Checked<UploadDir> record_parent(store::Record const& record,
                                 sys::upload::Syscalls const& syscalls);

/// Whether a write to `path` is still allowed now: not cancelled, not paused, writes in the
/// ceiling, the path policy, no staging name, not on the write floor by any of its spellings
/// (`given`, the caller's text, when there is one).
Checked<void> authorize(Toolbox const& toolbox, std::filesystem::path const& path,
                        Cancel const& cancel, std::string_view given = {});

/// `authorize` plus: the path still locates to itself and its parent is the recorded one.
Checked<void> authorize_record(Toolbox const& toolbox, store::Record const& record,
                               Cancel const& cancel);

Checked<void> check_file_identity(int fd, std::optional<UploadIdentity> const& expected);

/// Creates or confirms the staging folder and data file of an `allocating` record, saving each
/// identity before the next step, and moves it to `uploading`.
Checked<void> allocate(store::Store& store, store::Record& record, Cancel const& cancel);

struct Data {
    UploadDir parent;
    UploadDir stage;
    UniqueFd file;
};

/// The staging area re-opened, every identity compared; the data file read-write.
Checked<Data> open_data(store::Record const& record, sys::upload::Syscalls const& syscalls);

/// Cuts the bytes past the acknowledged offset of `fd`, a data file inside `stage`.
Checked<void> repair_tail(UploadDir const& stage, int fd, std::uint64_t offset);

/// The lowercase SHA-256 of the whole file, which must hold exactly `size` bytes.
Checked<std::string> file_hash(int fd, std::uint64_t size, Cancel const& cancel);

inline constexpr std::string_view cancelled_text =
    "upload call cancelled; inspect status before retrying";

}  // namespace norvo_machine::tools::upload::files

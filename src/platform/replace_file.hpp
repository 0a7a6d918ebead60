#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_platform {

/// The steps of replace_file, in the order they run.
enum class ReplaceStep {
    create_temp,   // creating the temporary file under a random name
    set_mode,      // giving it its mode
    write,         // writing its bytes
    flush,         // flushing it to stable storage
    rename,        // moving it over the target
    flush_folder,  // flushing the folder that records the rename
};

/// "create_temp", "set_mode", ...
std::string_view to_string(ReplaceStep step);

struct ReplaceOptions {
    /// The file's mode, set on the descriptor whatever the umask.
    mode_t mode = 0600;
    /// Flush the file before the rename and the folder after it. Without, a power cut may leave
    /// the old file or an empty one, but never a part of the new one under the name.
    bool durable = true;
    /// Root writing in a folder that a person owns gives the file to that person (see
    /// give_to_folder_owner).
    bool give_to_folder_owner = false;
    /// Tests: the errno with which a step fails before it runs, or 0 to let it run. The error
    /// then names the system call the step makes, as a real failure would.
    std::function<int(ReplaceStep)> fault{};
};

/// A failed replacement: the step, the file it concerned and the system error.
struct ReplaceError {
    ReplaceStep step = ReplaceStep::create_temp;
    std::filesystem::path target;
    sys::Error error;

    /// The rename happened: the new content is in place, but the folder could not be flushed.
    bool in_place() const { return step == ReplaceStep::flush_folder; }

    /// "{target}: {error}", or "saved {target}, but its folder could not be flushed, so the new
    /// content may not survive a power cut: {error}" once the new content is in place.
    std::string message() const;
};

/// Replaces `target` whole with `bytes`, so that a reader sees the old content or all of the
/// new: a temporary file of a random name beside it (".{name}.{16 hex digits}.tmp"), created
/// O_CREAT|O_EXCL|O_NOFOLLOW, given `options.mode`, written, flushed, renamed over `target`,
/// and the folder flushed. A link at the target's name is replaced, never followed. Before the
/// rename, a failure removes the temporary file and leaves the target as it was. The folder
/// must exist.
std::expected<void, ReplaceError> replace_file(std::filesystem::path const& target,
                                               std::string_view bytes,
                                               ReplaceOptions const& options = {});

/// A new file of replace_file's temporary form beside a target, open for writing.
struct TemporaryFile {
    std::filesystem::path path;
    UniqueFd fd;
};

/// Creates ".{name}.{16 hex digits}.tmp" beside `target`, O_CREAT|O_EXCL|O_NOFOLLOW with
/// `mode` (before the umask), drawing another name when one is taken, for a writer that fills
/// it and then renames or links it into place itself. The caller removes it on failure.
sys::Result<TemporaryFile> create_temporary_beside(std::filesystem::path const& target,
                                                   mode_t mode);

/// Whether `name` is one of replace_file's temporary names for `target_name`, as a writer
/// killed mid-write leaves behind.
bool is_replace_temporary(std::string_view name, std::string_view target_name);

}  // namespace norvo_platform

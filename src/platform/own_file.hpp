#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_platform {

/// Why a file found where this program keeps a private file of its own is not taken as one.
enum class FileRefusal {
    not_regular,         // a folder, a FIFO, a device, ...
    more_than_one_link,  // a hard link could make a change reach a file elsewhere
    other_owner,
};

/// "is not a regular file", "has more than one link", "is owned by another user".
std::string_view refusal_text(FileRefusal refusal);

/// The errno that stands for the refusal: EINVAL, EMLINK or EPERM.
int refusal_errno(FileRefusal refusal);

/// Checks `st`, the fstat of an open descriptor of the file at `path`, before anything reads,
/// changes or truncates it: it must be a regular file with exactly one link, owned by the
/// effective user or by the owner of the folder that holds it (a person's own file met by their
/// program run under sudo). Returns nothing when the file may be taken as this program's own.
std::optional<FileRefusal> refuse_own_file(struct stat const& st,
                                           std::filesystem::path const& path);

/// Whether a symbolic link at the name of a file to be read is followed.
enum class AtLink { follow, refuse };

/// Why a file could not be read: the system's error, or a file of another kind than a regular
/// one (a folder, a FIFO, a device, a socket) at its name.
struct ReadError {
    std::filesystem::path path;
    int code = 0;  // errno of the failed call; 0 for a file that is not a regular one

    bool missing() const { return code == ENOENT; }

    bool not_regular() const { return code == 0; }

    /// "{path}: is not a regular file", "{path}: is a symbolic link, which is not followed
    /// here", or "{path}: {system text}" such as "Permission denied (os error 13)".
    std::string message() const;
};

/// A regular file open for reading, with what fstat said of it.
struct OpenedFile {
    UniqueFd fd;
    struct stat st;
};

/// Opens `path` for reading without waiting on what is there (O_NONBLOCK, so that a FIFO
/// without a writer cannot hang the caller) and judges the descriptor: anything but a regular
/// file is refused. Nothing when nothing is at `path`.
std::expected<std::optional<OpenedFile>, ReadError> open_regular_file(
    std::filesystem::path const& path, AtLink at_link = AtLink::follow);

/// The whole content of the regular file at `path`, opened and judged as open_regular_file
/// does. Nothing when nothing is at `path`.
std::expected<std::optional<std::string>, ReadError> read_regular_file(
    std::filesystem::path const& path, AtLink at_link = AtLink::follow);

/// What gives a file that cannot be read back to the effective user: "it belongs to user id
/// {uid}; make it yours with `sudo chown {euid} {path}`" when another user owns it,
/// "make it yours and run `chmod 600 {path}`" otherwise.
std::string unreadable_remedy(std::filesystem::path const& path);

/// Root making a file in a folder that a person owns (sudo with --config-dir) gives it to that
/// person, whose own runs could not open it otherwise. Anyone else, and root in its own or the
/// system's folders, keeps what it made.
sys::Result<void> give_to_folder_owner(int fd, std::filesystem::path const& folder);

}  // namespace norvo_platform

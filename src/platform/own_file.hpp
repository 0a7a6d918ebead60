#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>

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

}  // namespace norvo_platform

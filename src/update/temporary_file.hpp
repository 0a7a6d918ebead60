#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "update/file_system.hpp"

namespace norvo_update {

/// A new file of a name nobody could guess, open for writing.
struct TemporaryFile {
    std::filesystem::path path;
    FileSystem::Fd fd;
};

/// Creates ".{name}.{16 hex digits}.tmp" beside `target` with `mode` through `fs.create_new`
/// (O_CREAT|O_EXCL|O_NOFOLLOW), drawing another name when one is taken. A failure's `path` is
/// the name last tried.
FileSystem::Result<TemporaryFile> create_temporary_beside(std::filesystem::path const& target,
                                                          mode_t mode, FileSystem const& fs);

/// Whether `name` is one of those temporary names for a file named `target_name`, as a writer
/// killed mid-write leaves behind.
bool is_temporary_for(std::string_view name, std::string_view target_name);

/// Removes the temporaries of `target` that writers killed mid-write left beside it. Only for
/// a file that one writer at a time replaces; what cannot be removed stays.
void remove_stale_temporaries(std::filesystem::path const& target, FileSystem const& fs);

}  // namespace norvo_update

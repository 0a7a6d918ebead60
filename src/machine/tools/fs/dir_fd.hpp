#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/unique_fd.hpp"

/// The descriptor-relative calls the file bodies act through, so that a path checked by the
/// policy is never looked up by name again: every body walks it from "/" without following a
/// link and acts on the parent folder's descriptor. Errors are errno values; EINTR is retried.
namespace norvo_machine::tools::fs {

using norvo_platform::UniqueFd;

template <class T>
using Sys = std::expected<T, int>;

/// The parent folder of an absolute path, opened by walking it from "/" with O_NOFOLLOW, and
/// the last name. A link met on the way fails with ELOOP. For "/" the parent is "/" itself and
/// the name is ".".
struct Place {
    UniqueFd parent;
    std::string name;
};

Sys<Place> walk_to_parent(std::filesystem::path const& path);

/// openat with O_CLOEXEC|O_NOFOLLOW added.
Sys<UniqueFd> open_at(int dir, std::string const& name, int flags, mode_t mode = 0);

/// The item at `path` itself, opened by the walk with `flags` (O_NOFOLLOW added).
Sys<UniqueFd> walk_open(std::filesystem::path const& path, int flags);

Sys<struct stat> stat_at(int dir, std::string const& name, bool follow);
Sys<struct stat> stat_fd(int fd);

/// The birth time in whole Unix seconds, when the file system keeps one.
std::optional<std::uint64_t> birth_time(int dir, std::string const& name);

Sys<std::string> read_link_at(int dir, std::string const& name);
Sys<void> mkdir_at(int dir, std::string const& name, mode_t mode);
Sys<void> unlink_at(int dir, std::string const& name, bool folder);
/// renameat2; with `no_replace` an existing destination fails with EEXIST.
Sys<void> rename_at(int from_dir, std::string const& from, int to_dir, std::string const& to,
                    bool no_replace);
Sys<void> chown_fd(int fd, uid_t uid, gid_t gid);
Sys<void> chmod_fd(int fd, mode_t mode);
Sys<void> sync_fd(int fd);
/// Whether the caller may write `name` (faccessat with the effective ids).
bool writable_at(int dir, std::string const& name);

/// How read_up_to reads: the size of its first read (a file's known size spares a large
/// buffer), and whether it may wait for the disk.
struct ReadPlan {
    std::size_t first = 65536;
    bool nowait = false;
    /// `first` is what the file holds from the position on, by its size.
    bool sized = false;
    /// `first` is one more than what the file holds from the position on, by its size: a first
    /// read one byte short found the file's end, and no read after it is needed to see that.
    bool past_size = false;
};

/// Reads up to `max` bytes from `fd` at its position; EAGAIN (an empty pipe) ends the data.
/// With `plan.nowait` each read takes only what is in memory already (RWF_NOWAIT): one that
/// would wait for the disk fails with EAGAIN, and a file system that cannot tell with
/// EOPNOTSUPP.
Sys<std::string> read_up_to(int fd, std::uint64_t max, ReadPlan plan = {});
Sys<void> write_all(int fd, std::string_view bytes);

/// The names of an open folder (a duplicate of `dir` is read), without "." and "..".
Sys<std::vector<std::string>> list_names(int dir);

/// A folder entry with the type readdir reports (DT_UNKNOWN when the file system does not say).
struct DirEntry {
    std::string name;
    unsigned char type = 0;
};

/// The entries of an open folder, without "." and "..".
Sys<std::vector<DirEntry>> list_entries(int dir);

}  // namespace norvo_machine::tools::fs

#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "exec/sandbox/detail/step.hpp"
#include "exec/sandbox/profile.hpp"

namespace norvo_exec::sandbox::detail {

/// What the profile grants, as the mounts need it.
struct Grants {
    std::vector<std::filesystem::path> writable;  // write and replace_file
    std::vector<std::filesystem::path> named;     // besides: read
    std::vector<std::filesystem::path> granted;   // besides: the folders made in
    std::vector<std::filesystem::path> shown;     // besides: the working folder, kept in sight
};

Grants grants_of(Profile const& p, std::vector<std::filesystem::path> const& made_in,
                 std::filesystem::path const& cwd);

/// Whether a mount of `path` must stay writable: it lies in or holds something written.
bool needs_writing(Grants const& g, std::filesystem::path const& path);

/// Makes the bind mount at `target` read-only, keeping the flags the mount had (in a user
/// namespace those set by the outer one are locked, and a remount leaving one out is refused).
Step<> remount_read_only(std::filesystem::path const& target, unsigned long more = 0);

/// Binds the file or folder open on `source` onto `target`, read-only when asked.
Step<> bind(int source, std::filesystem::path const& target, bool read_only,
            unsigned long more = 0);

/// Makes the folders from `top` (which exists) down to `path`, and `path` itself as a folder
/// or, when `file`, an empty file, to bind something onto.
Step<> make_mount_point(std::filesystem::path const& top, std::filesystem::path const& path,
                        bool file);

/// The mount points of `mountinfo` (the text of /proc/self/mountinfo) that show a part of one of
/// the `denied` folders by another path: mounts of the same device whose root lies inside the
/// folder's own place on that device, as a bind mount of a sub-folder gives. The folders are
/// canonical; a mount point lying inside a denied folder itself is left out.
std::vector<std::filesystem::path> mounts_inside(std::vector<std::filesystem::path> const& denied,
                                                 std::string_view mountinfo);

/// Replaces /dev with one holding only null, zero, full, random, urandom and tty from outside,
/// a devpts instance of the sandbox's own (its ptmx at /dev/ptmx), its own /dev/shm and
/// /dev/mqueue, and the links to this process's descriptors.
Step<> private_dev();

}  // namespace norvo_exec::sandbox::detail

/*
 * Opens files and folder trees only after proving, on open descriptors, that no user other than
 * root or the effective one can change them. A file is opened first and checked through its
 * descriptor; as root, its path is also walked from `/` and must end at the same file. A tree is
 * walked to its top folder and then, as root, entry by entry by `TreeWalk`, which opens names
 * relative to folders it already holds. Wherever something is opened a second time, device and
 * inode are compared, so a swap between the two opens is refused.
 */
#include "update/trusted_file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

#include "update/digest.hpp"
#include "update/journal.hpp"

namespace norvo_update {

// Reads from the descriptor's current position until a read returns zero bytes. A failed read
// discards what was gathered, so a caller never gets a partial text.
UpdateResult<std::string> read_descriptor(int fd, std::filesystem::path const& path,
                                          FileSystem const& fs) {
    std::string text;
    std::vector<std::byte> buf(piece_bytes);
    for (;;) {
        auto n = fs.read(fd, buf);
        if (!n) {
            return std::unexpected(io_error(path, n.error()));
        }
        if (*n == 0) {
            return text;
        }
        text.append(reinterpret_cast<char const*>(buf.data()), *n);
    }
}

namespace {

namespace sys = norvo_platform::sys;

// Deeper than any program folder; a bound on the descriptors the walk holds.
constexpr int tree_depth_limit = 32;

// Returning `std::unexpected` rather than a result lets functions with different value types
// return this directly.
std::unexpected<UpdateError> changeable(std::string_view name, std::filesystem::path const& what) {
    return std::unexpected(UpdateError::helper(
        fmt::format("{} can be changed by another user: {}", name, what.string())));
}

std::unexpected<UpdateError> io_at(std::filesystem::path const& path, sys::Error const& e) {
    return std::unexpected(io_error(path, e));
}

// The names in the open folder, without "." and "..".
UpdateResult<std::vector<std::string>> names_in(int folder, std::filesystem::path const& path) {
    // Opening "." gives a listing with its own read position and its own descriptor, which
    // `closedir` can close while the caller's `folder` stays open.
    auto listing = sys::openat(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!listing) {
        return io_at(path, listing.error());
    }
    DIR* d = ::fdopendir(listing->get());
    // On failure `listing` still owns the descriptor and closes it. On success the directory
    // stream owns it, hence the release that follows; without it the descriptor would be closed
    // twice.
    if (d == nullptr) {
        return std::unexpected(UpdateError::io(path, errno));
    }
    (void)listing->release();
    std::vector<std::string> names;
    // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
    // It is cleared again after each entry because adding a name may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
        errno = 0;
    }
    // Saved before `closedir`, which may overwrite `errno`.
    int const code = errno;
    ::closedir(d);
    if (code != 0) {
        return std::unexpected(UpdateError::io(path, code));
    }
    return names;
}

// Everything inside a folder of root's, entry by entry on descriptors.
struct TreeWalk {
    std::string_view name;
    std::vector<OpenFolder> chain{};  // from the top down to the folder walked

    // Checks one folder depth first and stops at the first entry that fails. The top folder has
    // depth 0, so a folder at depth 32 is still walked and one at 33 is refused.
    UpdateResult<void> folder(int fd, std::filesystem::path const& at, int depth) {
        if (depth > tree_depth_limit) {
            return std::unexpected(
                UpdateError::helper(fmt::format("{} is nested too deeply: {}", name, at.string())));
        }
        // The names are read in full before any descent, so the listing is closed again and each
        // level keeps few descriptors open.
        auto names = NORVO_TRY(names_in(fd, at));
        for (auto const& n : names) {
            auto const entry = at / n;
            // `O_PATH` with `O_NOFOLLOW` takes hold of the entry itself, even a link, without
            // opening a device or waiting on a pipe.
            auto held = sys::openat(fd, n, O_PATH | O_NOFOLLOW);
            if (!held) {
                return io_at(entry, held.error());
            }
            auto st = sys::fstat(held->get());
            if (!st) {
                return io_at(entry, st.error());
            }
            if (S_ISLNK(st->st_mode)) {
                // A link's own mode means nothing; its text must lead to an entry inside, as it
                // reads now and once the folder has moved.
                if (st->st_uid != 0) {
                    return changeable(name, entry);
                }
                NORVO_TRY(walk_beneath(name, chain, n));
                continue;
            }
            if (changeable_by_others(*st, false)) {
                return changeable(name, entry);
            }
            if (S_ISDIR(st->st_mode)) {
                // An `O_PATH` descriptor cannot be listed, so the folder is opened again by name.
                // `held` keeps the first inode in existence, so its number cannot be reused before
                // the comparison below.
                auto sub = sys::openat(fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (!sub) {
                    return io_at(entry, sub.error());
                }
                auto sub_st = sys::fstat(sub->get());
                if (!sub_st) {
                    return io_at(entry, sub_st.error());
                }
                if (sub_st->st_dev != st->st_dev || sub_st->st_ino != st->st_ino) {
                    return changeable(name, entry);
                }
                // The chain only borrows the descriptor; `sub` owns it and outlives the entry. The
                // entry is popped before the result is examined, so the chain again ends at the
                // current folder on failure as well.
                chain.push_back(OpenFolder{.fd = sub->get(), .path = entry});
                auto inside = folder(sub->get(), entry, depth + 1);
                chain.pop_back();
                NORVO_TRY(std::move(inside));
            }
        }
        return {};
    }
};

// Inode numbers are unique only within one file system, so the device must match too.
bool same_trusted_file(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

UpdateResult<Walked> open_trusted_tree(std::string_view name, std::filesystem::path const& folder) {
    auto top = NORVO_TRY(walk_from_root(name, folder));
    if (S_ISLNK(top.st.st_mode)) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is a symbolic link: {}", name, folder.string())));
    }
    if (!S_ISDIR(top.st.st_mode)) {
        return std::unexpected(io_error(folder, sys::Error::from_errno("open", ENOTDIR)));
    }
    if (::geteuid() != 0) {
        return top;
    }
    if (changeable_by_others(top.st, false)) {
        return changeable(name, top.real);
    }
    // Opened through the parent folder the walk holds, not by the full path, so a change higher up
    // the path cannot redirect it.
    auto listing = sys::openat(top.folder.get(), top.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!listing) {
        return io_at(top.real, listing.error());
    }
    auto st = sys::fstat(listing->get());
    if (!st) {
        return io_at(top.real, st.error());
    }
    if (!same_trusted_file(*st, top.st)) {
        return changeable(name, top.real);
    }
    TreeWalk walk{.name = name, .chain = {OpenFolder{.fd = listing->get(), .path = top.real}}};
    NORVO_TRY(walk.folder(listing->get(), top.real, 0));
    return top;
}

UpdateResult<void> check_trusted_tree(std::string_view name, std::filesystem::path const& folder,
                                      FileSystem const&) {
    if (::geteuid() != 0) {
        return {};
    }
    NORVO_TRY(open_trusted_tree(name, folder));
    return {};
}

UpdateResult<FileSystem::Fd> open_trusted_file(std::string_view name,
                                               std::filesystem::path const& path, TrustedMode,
                                               FileSystem const& fs) {
    // `O_NONBLOCK` keeps the open from waiting for a writer when the path is a named pipe, which
    // the regular file test then refuses. `O_NOFOLLOW` makes a link at the end an open error.
    auto fd = fs.open_read(path, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(io_error(path, fd.error()));
    }
    auto st = fs.fstat(fd->get());
    if (!st) {
        return std::unexpected(io_error(path, st.error()));
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is not a regular file: {}", name, path.string())));
    }
    // 022 covers the write bits of group and others: 0644 leaves 0 and passes, 0664 leaves 020 and
    // is refused.
    if ((st->st_mode & 022) != 0) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is writable by group or others", name)));
    }
    uid_t const me = ::geteuid();
    // The mode alone is not enough, since an owner can change it at any time. When running as
    // root, both tests come down to root as the only accepted owner.
    if (st->st_uid != me && st->st_uid != 0) {
        return std::unexpected(UpdateError::helper(
            fmt::format("{} can be changed by another user: {}", name, path.string())));
    }
    if (me == 0) {
        // The file open is the one the path names through folders and links of root's alone.
        auto walked = NORVO_TRY(walk_from_root(name, path));
        if (!same_trusted_file(walked.st, *st)) {
            return changeable(name, path);
        }
    }
    return std::move(*fd);
}

UpdateResult<std::string> read_trusted_file(std::string_view name,
                                            std::filesystem::path const& path, TrustedMode mode,
                                            FileSystem const& fs) {
    // The text is read through the very descriptor that was checked, so replacing the path
    // afterwards does not change what is read.
    auto fd = NORVO_TRY(open_trusted_file(name, path, mode, fs));
    return read_descriptor(fd.get(), path, fs);
}

}  // namespace norvo_update

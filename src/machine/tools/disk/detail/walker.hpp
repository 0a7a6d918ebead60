#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "machine/tools/disk/detail/tree.hpp"
#include "platform/unique_fd.hpp"

/// The tree walk itself, made for each visitor so that the visit of an entry is compiled into
/// the loop over the folder's listing: a walk meets many entries, and each costs the kernel far
/// more than it costs here, so what it costs here should be only what the visitor needs.
namespace norvo_machine::tools::disk::detail {

/// What `walk_entries` takes: a callable given an `Entry` that returns whether to go on.
template <class F>
concept visits_entries = std::is_invocable_r_v<bool, F&, Entry const&>;

namespace walker {

/// Folders deeper than this are read whole and closed before their entries are looked at, so
/// no more folders than this are open at once.
inline constexpr int held_open = 10;

/// What one `getdents64` call may fill: as much as a listing from readdir(3).
inline constexpr std::size_t listing_bytes = 32 * 1024;

inline constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

inline Met kind_of(struct stat const& status) {
    if (S_ISREG(status.st_mode)) {
        return Met::file;
    }
    if (S_ISDIR(status.st_mode)) {
        return Met::folder;
    }
    return Met::other;
}

inline bool is_dot_or_dot_dot(char const* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/// Calls `each` with the name of every entry in one filled listing but "." and "..", as text
/// followed by a NUL; stops early, returning false, when `each` does.
template <class Each>
bool each_name(char const* listing, std::size_t filled, Each&& each) {
    std::size_t at = 0;
    while (at < filled) {
        auto const* e = reinterpret_cast<struct dirent64 const*>(listing + at);
        at += e->d_reclen;
        if (!is_dot_or_dot_dot(e->d_name) && !each(std::string_view(e->d_name))) {
            return false;
        }
    }
    return true;
}

/// The id of the mount that holds what `fd` (with `name` "" the descriptor itself) names,
/// none where the kernel does not tell it.
inline std::optional<std::uint64_t> mount_at(int fd, char const* name, int flags) {
    struct statx sx {};

    if (::statx(fd, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    return sx.stx_mnt_id;
}

template <visits_entries Visit>
class Walker {
public:
    /// Walks what lies on `device` and, where the kernel tells it, in the mount `mount`: a
    /// bind mount of another folder of the same file system has the same device.
    Walker(Visit& visit, dev_t device, std::optional<std::uint64_t> mount)
        : visit_(visit), device_(device), mount_(mount) {}

    /// Walks the open folder `fd` at `path`; false once the walk must stop. The folder is read
    /// with `getdents64` straight into a buffer kept for its depth, with no `DIR` per folder; a
    /// listing that fails ends the folder, as readdir's end would. `path` is given back as it
    /// came.
    bool folder(norvo_platform::UniqueFd fd, std::string& path, int depth) {
        std::size_t const base = path.size();
        std::uint64_t const number = ++folders_;
        path.push_back('/');
        std::size_t const in = base + 1;
        if (depth < held_open) {
            // Entries are looked at relative to the open folder, never by their whole path, and
            // their names are read where the listing holds them.
            char* listing = buffer(depth);
            bool go = true;
            while (go) {
                auto const filled = ::getdents64(fd.get(), listing, listing_bytes);
                if (filled <= 0) {
                    break;
                }
                go = each_name(
                    listing, static_cast<std::size_t>(filled), [&](std::string_view name) {
                        return entry(fd.get(), name.data(), name, path, in, number, depth);
                    });
            }
            path.resize(base);
            return go;
        }
        // The whole listing is kept, then the folder is closed before any entry is looked at by
        // its whole path.
        std::vector<char> all;
        for (;;) {
            std::size_t const had = all.size();
            all.resize(had + listing_bytes);
            auto const filled = ::getdents64(fd.get(), all.data() + had, listing_bytes);
            all.resize(had + static_cast<std::size_t>(filled > 0 ? filled : 0));
            if (filled <= 0) {
                break;
            }
        }
        fd.reset();
        bool const go = each_name(all.data(), all.size(), [&](std::string_view name) {
            path.resize(in);
            path.append(name);
            return entry(AT_FDCWD, path.c_str(), std::string_view(path).substr(in), path, in,
                         number, depth);
        });
        path.resize(base);
        return go;
    }

    /// One entry of the folder numbered `listed_in`, named `name` and looked up as `look_up`
    /// relative to `at`. `path` holds the folder's path and its slash, `in` long, and may hold
    /// the name after them. A file's visit is made here, in the loop over its folder's listing;
    /// only a folder goes on in `enter`.
    [[gnu::always_inline]] bool entry(int at, char const* look_up, std::string_view name,
                                      std::string& path, std::size_t in, std::uint64_t listed_in,
                                      int depth) {
        struct stat status;  // NOLINT: filled by fstatat, and read only when it succeeds

        if (::fstatat(at, look_up, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return visit_(
                Entry{std::string_view(path.data(), in), name, listed_in, nullptr, Met::no_status});
        }
        Met const met = kind_of(status);
        if (met != Met::folder) [[likely]] {
            return visit_(Entry{std::string_view(path.data(), in), name, listed_in, &status, met});
        }
        return enter(at, look_up, name, status, path, in, listed_in, depth);
    }

    /// The folder of `entry` whose status is `status`: reported and walked, unless it lies on
    /// another device or is the root of another mount.
    [[gnu::noinline]] bool enter(int at, char const* look_up, std::string_view name,
                                 struct stat const& status, std::string& path, std::size_t in,
                                 std::uint64_t listed_in, int depth) {
        if (status.st_dev != device_) {
            return true;  // another device is not entered, nor reported
        }
        norvo_platform::UniqueFd fd{::openat(at, look_up, folder_flags)};
        if (!fd) {
            return visit_(Entry{std::string_view(path.data(), in), name, listed_in, &status,
                                Met::unreadable_folder});
        }
        // Judged on the folder as opened, which is what the walk then reads.
        if (mount_ && mount_at(fd.get(), "", AT_EMPTY_PATH) != mount_) {
            return true;  // another mount is not entered, nor reported
        }
        if (!visit_(
                Entry{std::string_view(path.data(), in), name, listed_in, &status, Met::folder})) {
            return false;
        }
        if (path.size() == in) {
            path.append(name);  // the listing held the name, and the folder's path needs it
        }
        bool const go = folder(std::move(fd), path, depth + 1);
        path.resize(in);
        return go;
    }

private:
    /// The listing buffer of folders at `depth`, made on first use and kept for the walk.
    char* buffer(int depth) {
        auto& b = buffers_[static_cast<std::size_t>(depth)];
        if (!b) {
            b = std::make_unique_for_overwrite<char[]>(listing_bytes);
        }
        return b.get();
    }

    Visit& visit_;
    dev_t device_;
    std::optional<std::uint64_t> mount_;
    std::uint64_t folders_ = 0;
    std::array<std::unique_ptr<char[]>, held_open> buffers_{};
};

}  // namespace walker

/// The walk of `walk_tree`, `visit` given each `Entry` in turn; returning false stops the walk.
/// Entries are looked at relative to their open folder. `visit` is called in the loop over
/// each folder's listing, not through a pointer.
template <visits_entries Visit>
void walk_entries(std::string const& root, Visit&& visit) {
    struct stat status {};

    if (::lstat(root.c_str(), &status) != 0) {
        std::string_view const path = root;
        auto const slash = path.rfind('/');
        std::size_t const in = slash == std::string_view::npos ? 0 : slash + 1;
        (void)visit(Entry{path.substr(0, in), path.substr(in), 0, nullptr, Met::no_status});
        return;
    }
    walker::Walker<std::remove_reference_t<Visit>> walker(
        visit, status.st_dev, walker::mount_at(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW));
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    auto const slash = path.rfind('/');
    std::size_t const in = slash == std::string::npos ? 0 : slash + 1;
    std::string_view const name = std::string_view(path).substr(in);
    (void)walker.entry(AT_FDCWD, root.c_str(), name, path, in, 0, 0);
}

}  // namespace norvo_machine::tools::disk::detail

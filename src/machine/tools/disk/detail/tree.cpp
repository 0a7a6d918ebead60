#include "machine/tools/disk/detail/tree.hpp"

#include <array>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.hpp"

namespace norvo_machine::tools::disk::detail {

namespace {

using norvo_platform::UniqueFd;

/// Folders deeper than this are read whole and closed before their entries are looked at, so
/// no more folders than this are open at once.
constexpr int held_open = 10;

/// What one `getdents64` call may fill: as much as a listing from readdir(3).
constexpr std::size_t listing_bytes = 32 * 1024;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Met kind_of(struct stat const& status) {
    if (S_ISREG(status.st_mode)) {
        return Met::file;
    }
    if (S_ISDIR(status.st_mode)) {
        return Met::folder;
    }
    return Met::other;
}

bool is_dot_or_dot_dot(char const* name) {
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

class Walker {
public:
    Walker(Visitor visit, dev_t device) : visit_(visit), device_(device) {}

    /// Walks the open folder `fd` at `path`; false once the walk must stop. The folder is read
    /// with `getdents64` straight into a buffer kept for its depth, with no `DIR` per folder; a
    /// listing that fails ends the folder, as readdir's end would.
    bool folder(UniqueFd fd, std::string& path, int depth) {
        std::size_t const base = path.size();
        std::uint64_t const number = ++folders_;
        auto add_name = [&](std::string_view name) {
            // The size handed to the writer may be more than asked for (GCC 12 passes the new
            // capacity), so the length is the one asked for.
            std::size_t const length = base + 1 + name.size();
            path.resize_and_overwrite(length, [&](char* at, std::size_t) {
                at[base] = '/';
                std::memcpy(at + base + 1, name.data(), name.size());
                return length;
            });
        };
        if (depth < held_open) {
            // Entries are looked at relative to the open folder, never by their whole path.
            char* listing = buffer(depth);
            bool go = true;
            while (go) {
                auto const filled = ::getdents64(fd.get(), listing, listing_bytes);
                if (filled <= 0) {
                    break;
                }
                go = each_name(
                    listing, static_cast<std::size_t>(filled), [&](std::string_view name) {
                        add_name(name);
                        return entry(fd.get(), name.data(), path, base + 1, number, depth);
                    });
            }
            path.resize(base);
            return go;
        }
        // The whole listing is kept, then the folder is closed before any entry is looked at.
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
            add_name(name);
            return entry(AT_FDCWD, path.c_str(), path, base + 1, number, depth);
        });
        path.resize(base);
        return go;
    }

    /// One entry of the folder numbered `listed_in`: `name` relative to `at`, shown as `path`,
    /// whose own name begins at `name_at`.
    bool entry(int at, char const* name, std::string& path, std::size_t name_at,
               std::uint64_t listed_in, int depth) {
        struct stat status;  // NOLINT: filled by fstatat, and read only when it succeeds

        auto seen = [&](struct stat const* s, Met met) {
            return visit_(Entry{std::string_view(path), name_at, listed_in, s, met});
        };
        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return seen(nullptr, Met::no_status);
        }
        Met const met = kind_of(status);
        if (met != Met::folder) {
            return seen(&status, met);
        }
        if (status.st_dev != device_) {
            return true;  // another device is not entered, nor reported
        }
        UniqueFd fd{::openat(at, name, folder_flags)};
        if (!fd) {
            return seen(&status, Met::unreadable_folder);
        }
        if (!seen(&status, Met::folder)) {
            return false;
        }
        return folder(std::move(fd), path, depth + 1);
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

    Visitor visit_;
    dev_t device_;
    std::uint64_t folders_ = 0;
    std::array<std::unique_ptr<char[]>, held_open> buffers_{};
};

}  // namespace

void walk_entries(std::string const& root, Visitor visit) {
    struct stat status {};

    if (::lstat(root.c_str(), &status) != 0) {
        auto const slash = root.rfind('/');
        (void)visit(
            Entry{root, slash == std::string::npos ? 0 : slash + 1, 0, nullptr, Met::no_status});
        return;
    }
    Walker walker(visit, status.st_dev);
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    auto const slash = path.rfind('/');
    (void)walker.entry(AT_FDCWD, root.c_str(), path, slash == std::string::npos ? 0 : slash + 1, 0,
                       0);
}

void walk_tree(std::string const& root,
               std::function<bool(char const*, struct stat const*, Met)> const& visit) {
    walk_entries(root, [&](Entry const& e) { return visit(e.path.data(), e.status, e.met); });
}

}  // namespace norvo_machine::tools::disk::detail

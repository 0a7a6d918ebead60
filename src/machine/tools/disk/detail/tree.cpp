#include "machine/tools/disk/detail/tree.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace norvo_machine::tools::disk::detail {

namespace {

using Visit = std::function<bool(char const*, struct stat const*, Met)>;

/// Folders deeper than this are read whole and closed before their entries are looked at, so
/// no more folders than this are open at once.
constexpr int held_open = 10;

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

class Walker {
public:
    Walker(Visit const& visit, dev_t device) : visit_(visit), device_(device) {}

    /// Walks the open folder `fd` (consumed) at `path`; false once the walk must stop.
    bool folder(int fd, std::string& path, int depth) {
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return visit_(path.c_str(), nullptr, Met::unreadable_folder);
        }
        std::size_t const base = path.size();
        if (depth < held_open) {
            // Entries are looked at relative to the open folder, never by their whole path.
            int const at = ::dirfd(dir);
            bool go = true;
            while (go) {
                errno = 0;
                dirent* e = ::readdir(dir);
                if (e == nullptr) {
                    break;
                }
                std::string_view name = e->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                path.resize(base);
                path += '/';
                path += name;
                go = entry(at, e->d_name, path, depth);
            }
            path.resize(base);
            ::closedir(dir);
            return go;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
        for (auto const& name : names) {
            path.resize(base);
            path += '/';
            path += name;
            if (!entry(AT_FDCWD, path.c_str(), path, depth)) {
                path.resize(base);
                return false;
            }
        }
        path.resize(base);
        return true;
    }

    /// One entry: `name` relative to `at`, shown as `path`.
    bool entry(int at, char const* name, std::string& path, int depth) {
        struct stat status {};

        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return visit_(path.c_str(), nullptr, Met::no_status);
        }
        Met const met = kind_of(status);
        if (met != Met::folder) {
            return visit_(path.c_str(), &status, met);
        }
        if (status.st_dev != device_) {
            return true;  // another device is not entered, nor reported
        }
        int const fd = ::openat(at, name, folder_flags);
        if (fd < 0) {
            return visit_(path.c_str(), &status, Met::unreadable_folder);
        }
        if (!visit_(path.c_str(), &status, Met::folder)) {
            ::close(fd);
            return false;
        }
        return folder(fd, path, depth + 1);
    }

private:
    Visit const& visit_;
    dev_t device_;
};

}  // namespace

void walk_tree(std::string const& root, Visit const& visit) {
    struct stat status {};

    if (::lstat(root.c_str(), &status) != 0) {
        (void)visit(root.c_str(), nullptr, Met::no_status);
        return;
    }
    Walker walker(visit, status.st_dev);
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    (void)walker.entry(AT_FDCWD, root.c_str(), path, 0);
}

}  // namespace norvo_machine::tools::disk::detail

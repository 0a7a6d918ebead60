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

std::unexpected<UpdateError> changeable(std::string_view name, std::filesystem::path const& what) {
    return std::unexpected(UpdateError::helper(
        fmt::format("{} can be changed by another user: {}", name, what.string())));
}

std::unexpected<UpdateError> io_at(std::filesystem::path const& path, sys::Error const& e) {
    return std::unexpected(io_error(path, e));
}

// The names in the open folder, without "." and "..".
UpdateResult<std::vector<std::string>> names_in(int folder, std::filesystem::path const& path) {
    auto listing = sys::openat(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!listing) {
        return io_at(path, listing.error());
    }
    DIR* d = ::fdopendir(listing->get());
    if (d == nullptr) {
        return std::unexpected(UpdateError::io(path, errno));
    }
    (void)listing->release();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
        errno = 0;
    }
    int const code = errno;
    ::closedir(d);
    if (code != 0) {
        return std::unexpected(UpdateError::io(path, code));
    }
    return names;
}

struct TreeWalk {
    std::string_view name;
    std::filesystem::path top;  // real path

    UpdateResult<void> folder(int fd, std::filesystem::path const& at, int depth) const {
        if (depth > tree_depth_limit) {
            return std::unexpected(
                UpdateError::helper(fmt::format("{} is nested too deeply: {}", name, at.string())));
        }
        auto names = NORVO_TRY(names_in(fd, at));
        for (auto const& n : names) {
            auto const entry = at / n;
            auto held = sys::openat(fd, n, O_PATH | O_NOFOLLOW);
            if (!held) {
                return io_at(entry, held.error());
            }
            auto st = sys::fstat(held->get());
            if (!st) {
                return io_at(entry, st.error());
            }
            if (S_ISLNK(st->st_mode)) {
                // A link's own mode means nothing; where it leads is checked by the walk.
                if (st->st_uid != 0) {
                    return changeable(name, entry);
                }
                std::error_code ec;
                auto target = std::filesystem::canonical(entry, ec);
                if (ec) {
                    return std::unexpected(UpdateError::io(entry, ec.value()));
                }
                if (!inside_root(target, top)) {
                    return std::unexpected(UpdateError::helper(fmt::format(
                        "{} holds a link that leads out of it: {}", name, entry.string())));
                }
                continue;
            }
            if (changeable_by_others(*st, false)) {
                return changeable(name, entry);
            }
            if (S_ISDIR(st->st_mode)) {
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
                NORVO_TRY(folder(sub->get(), entry, depth + 1));
            }
        }
        return {};
    }
};

}  // namespace

bool changeable_by_others(struct stat const& st, bool sticky_excuses) {
    bool const shared_write =
        (st.st_mode & 022) != 0 && !(sticky_excuses && (st.st_mode & S_ISVTX) != 0);
    return st.st_uid != 0 || shared_write;
}

UpdateResult<void> check_folders_above(std::string_view name, std::filesystem::path const& start,
                                       FileSystem const& fs) {
    if (::geteuid() != 0) {
        return {};
    }
    for (auto folder = start; !folder.empty(); folder = folder.parent_path()) {
        auto st = fs.stat(folder);
        if (!st) {
            return io_at(folder, st.error());
        }
        if (changeable_by_others(*st, true)) {
            return changeable(name, folder);
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return {};
}

UpdateResult<void> check_trusted_tree(std::string_view name, std::filesystem::path const& folder,
                                      FileSystem const& fs) {
    if (::geteuid() != 0) {
        return {};
    }
    auto top = sys::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!top) {
        return io_at(folder, top.error());
    }
    auto st = sys::fstat(top->get());
    if (!st) {
        return io_at(folder, st.error());
    }
    if (changeable_by_others(*st, false)) {
        return changeable(name, folder);
    }
    std::error_code ec;
    auto real = std::filesystem::canonical(folder, ec);
    if (ec) {
        return std::unexpected(UpdateError::io(folder, ec.value()));
    }
    NORVO_TRY(check_folders_above(name, real.parent_path(), fs));
    return TreeWalk{name, real}.folder(top->get(), folder, 0);
}

UpdateResult<FileSystem::Fd> open_trusted_file(std::string_view name,
                                               std::filesystem::path const& path, TrustedMode,
                                               FileSystem const& fs) {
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
    if ((st->st_mode & 022) != 0) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is writable by group or others", name)));
    }
    uid_t const me = ::geteuid();
    if (st->st_uid != me && st->st_uid != 0) {
        return std::unexpected(UpdateError::helper(
            fmt::format("{} can be changed by another user: {}", name, path.string())));
    }
    if (me == 0) {
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (ec) {
            return std::unexpected(UpdateError::io(path, ec.value()));
        }
        NORVO_TRY(check_folders_above(name, real.parent_path(), fs));
    }
    return std::move(*fd);
}

UpdateResult<std::string> read_trusted_file(std::string_view name,
                                            std::filesystem::path const& path, TrustedMode mode,
                                            FileSystem const& fs) {
    auto fd = NORVO_TRY(open_trusted_file(name, path, mode, fs));
    return read_descriptor(fd.get(), path, fs);
}

}  // namespace norvo_update

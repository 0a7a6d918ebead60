/*
 * Wraps Linux file calls that work relative to an open folder descriptor, mostly handing errno
 * back as the error of a Sys value. An absolute path is turned into a descriptor without following
 * links: walk_open tries a single lookup first, and otherwise walk_to_parent steps down folder by
 * folder through open_at. The resulting Place pairs the open parent with the last name, which the
 * *_at functions can then act on. Nothing is shared between calls except the descriptors the
 * caller passes in, and reads and writes move the file position of theirs.
 */
#include "machine/tools/fs/dir_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#include "machine/toolbox/path.hpp"

namespace norvo_machine::tools::fs {

namespace {

// Repeats a system call for as long as a signal interrupts it. The call must return a signed value
// that is negative on failure with errno set; errno is still that of the last attempt when this
// returns, so callers read it straight away.
template <class F>
auto retry(F f) {
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

// `path` opened in one lookup that refuses a link anywhere on it, as the walk by names below
// does step by step. None where that lookup cannot stand in for the walk: no openat2, a path
// too long for one lookup, a creating open, a trailing slash (which the walk ignores), or a
// refusal the walk should give in its own words (openat2 refuses flags that open(2) ignores).
std::optional<Sys<UniqueFd>> open_no_links(std::string const& path, int flags) {
    if (path.size() >= PATH_MAX || path.empty() || path.front() != '/' ||
        (path.size() > 1 && path.back() == '/') || (flags & (O_CREAT | O_TMPFILE)) != 0) {
        return std::nullopt;
    }
    auto fd = tools::open_refusing_links(path, flags | O_NOFOLLOW);
    if (!fd) {
        int const err = fd.error();
        // These errors can concern the lookup call rather than the path: ENOSYS from a kernel
        // without it, or EPERM from a sandbox filter that blocks it. Other errors are taken as the
        // answer for this path.
        if (err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG) {
            return std::nullopt;
        }
        return std::unexpected(err);
    }
    return std::move(*fd);
}

}  // namespace

// O_NOFOLLOW guards just the last part of `name`, so the walk passes one component at a time. The
// mode matters only when the flags create a file.
Sys<UniqueFd> open_at(int dir, std::string const& name, int flags, mode_t mode) {
    int fd =
        retry([&] { return ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return UniqueFd{fd};
}

// Opens the folder that holds the last component and leaves that component unopened and unchecked,
// so it may be missing or a link. With the parts "/", "a", "b", "c" the result is a descriptor for
// /a/b and the name "c". A relative or empty path gives EINVAL.
Sys<Place> walk_to_parent(std::filesystem::path const& path) {
    auto parts = tools::components(path.native());
    if (parts.empty() || parts.front() != "/") {
        return std::unexpected(EINVAL);
    }
    if (parts.size() > 2) {
        std::string folder;
        for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
            folder += '/';
            folder += parts[i];
        }
        // ENOTDIR is walked again by names, which tells a link that ends the folders apart.
        auto opened = open_no_links(folder, O_PATH | O_DIRECTORY);
        if (opened && *opened) {
            return Place{std::move(**opened), std::string(parts.back())};
        }
        if (opened && opened->error() != ENOTDIR) {
            return std::unexpected(opened->error());
        }
    }
    int root = retry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (root < 0) {
        return std::unexpected(errno);
    }
    UniqueFd cur{root};
    // The root has no parent, so it is described as "." inside itself; walk_open looks for that
    // name.
    if (parts.size() == 1) {
        return Place{std::move(cur), "."};
    }
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        std::string name(parts[i]);
        auto next = open_at(cur.get(), name, O_PATH | O_DIRECTORY);
        if (!next) {
            // The error is taken from the result, not from errno, because the fstatat below may
            // overwrite errno. If that fstatat fails, ENOTDIR stands.
            int err = next.error();
            if (err == ENOTDIR) {
                // O_PATH with O_NOFOLLOW opens a link itself, so O_DIRECTORY refuses it as
                // not a folder: tell a link swapped in apart from a plain file.
                struct stat st {};

                if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    err = ELOOP;
                }
            }
            return std::unexpected(err);
        }
        // The next folder was opened relative to the current one, so the current descriptor can be
        // replaced only now.
        cur = std::move(*next);
    }
    return Place{std::move(cur), std::string(parts.back())};
}

Sys<UniqueFd> walk_open(std::filesystem::path const& path, int flags) {
    // The optional is filled by a failure as well as by a descriptor, so an error found here is
    // returned without trying the walk.
    if (auto opened = open_no_links(path.native(), flags)) {
        return std::move(*opened);
    }
    auto place = walk_to_parent(path);
    if (!place) {
        return std::unexpected(place.error());
    }
    if (place->name == ".") {
        int fd = retry([&] { return ::openat(place->parent.get(), ".", flags | O_CLOEXEC); });
        if (fd < 0) {
            return std::unexpected(errno);
        }
        return UniqueFd{fd};
    }
    return open_at(place->parent.get(), place->name, flags);
}

// `follow` decides only about a link in the last component: without it the link itself is
// described.
Sys<struct stat> stat_at(int dir, std::string const& name, bool follow) {
    struct stat st {};

    if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

Sys<struct stat> stat_fd(int fd) {
    struct stat st {};

    if (::fstat(fd, &st) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

std::optional<std::uint64_t> birth_time(int dir, std::string const& name) {
    struct statx sx {};

    // A call can succeed without a birth time, so the mask must be checked too. Times before 1970
    // are refused since the result is unsigned, and fractions of a second are dropped.
    if (::statx(dir, name.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME) ||
        sx.stx_btime.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
}

Sys<std::string> read_link_at(int dir, std::string const& name) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) {
        return std::unexpected(errno);
    }
    // readlinkat writes no terminator and reports the length, so the buffer is cut to it.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Sys<void> mkdir_at(int dir, std::string const& name, mode_t mode) {
    if (::mkdirat(dir, name.c_str(), mode) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// The caller must know the kind of entry: AT_REMOVEDIR removes only an empty folder, and without
// it a folder is refused.
Sys<void> unlink_at(int dir, std::string const& name, bool folder) {
    if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// With `no_replace` the kernel checks and renames in one step, giving EEXIST if the target exists;
// without it an existing target may be replaced.
Sys<void> rename_at(int from_dir, std::string const& from, int to_dir, std::string const& to,
                    bool no_replace) {
    int r = retry([&] {
        return static_cast<int>(::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(),
                                          no_replace ? RENAME_NOREPLACE : 0));
    });
    if (r != 0) {
        return std::unexpected(errno);
    }
    return {};
}

Sys<void> chown_fd(int fd, uid_t uid, gid_t gid) {
    if (::fchown(fd, uid, gid) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

Sys<void> chmod_fd(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

Sys<void> sync_fd(int fd) {
    if (retry([&] { return ::fsync(fd); }) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// AT_EACCESS asks for the effective user and group, which are those an open would be judged by.
// Any failure, a missing name included, reads as false.
bool writable_at(int dir, std::string const& name) {
    return ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Reads from the current position until the end or `max` bytes. The first read is sized by the
// plan, and later ones take a whole chunk or a small probe.
Sys<std::string> read_up_to(int fd, std::uint64_t max, ReadPlan plan) {
    std::size_t const chunk = 65536;
    auto read_into = [&](char* at, std::size_t want) -> ssize_t {
        if (!plan.nowait) {
            return retry([&] { return ::read(fd, at, want); });
        }
        iovec io{.iov_base = at, .iov_len = want};
        // Offset -1 uses and advances the file position as read does; RWF_NOWAIT makes the call
        // fail with EAGAIN where it would have to wait.
        return retry([&] { return ::preadv2(fd, &io, 1, -1, RWF_NOWAIT); });
    };
    std::string out;
    std::size_t room = std::clamp<std::size_t>(plan.first, 1, chunk);
    // After a short read the next one, which mostly finds the end, goes to a small buffer
    // rather than growing the text by a whole chunk.
    bool short_read = false;
    bool ended = false;
    while (out.size() < max) {
        std::size_t const at = out.size();
        ssize_t n = 0;
        int err = 0;
        if (short_read) {
            char probe[4096];
            auto const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof probe, max - at));
            n = read_into(probe, want);
            // Saved before the append, which may allocate and change errno.
            err = errno;
            if (n > 0) {
                out.append(probe, static_cast<std::size_t>(n));
            }
            // A probe that comes back full means more text is likely, so the loop returns to whole
            // chunks.
            short_read = n >= 0 && static_cast<std::size_t>(n) < want;
        } else {
            auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(room, max - at));
            out.resize_and_overwrite(at + want, [&](char* p, std::size_t) {
                n = read_into(p + at, want);
                err = errno;
                // The returned length keeps only bytes really read; after a failure the text stays
                // as it was.
                return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
            });
            // After the known rest of a file the next read mostly finds the end too.
            short_read =
                n >= 0 && (static_cast<std::size_t>(n) < want || std::exchange(plan.sized, false));
            // A file that ended where its size said is read whole; one that grew is read on.
            ended = std::exchange(plan.past_size, false) && n >= 0 &&
                    static_cast<std::size_t>(n) + 1 == want;
            room = chunk;
        }
        if (n < 0) {
            // A non-blocking descriptor with nothing more to give ends the read with the text so
            // far. Under `nowait` the same error goes to the caller instead.
            if (err == EAGAIN && !plan.nowait) {
                break;
            }
            return std::unexpected(err);
        }
        if (n == 0 || ended) {
            break;
        }
    }
    return out;
}

Sys<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            // A write that takes nothing would otherwise repeat forever.
            return std::unexpected(EIO);
        }
        // A write may take only part of the bytes, so the rest goes round again. After an error,
        // what was already written stays written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Sys<std::vector<std::string>> list_names(int dir) {
    auto entries = list_entries(dir);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) {
        names.push_back(std::move(e.name));
    }
    return names;
}

Sys<std::vector<DirEntry>> list_entries(int dir) {
    // Opening "." anew gives the listing its own position and a readable descriptor, even if `dir`
    // was opened with O_PATH.
    int copy = retry([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (copy < 0) {
        return std::unexpected(errno);
    }
    // On success the stream owns `copy`, and closedir closes both; only on failure must it be
    // closed by hand, with errno saved first.
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        int err = errno;
        ::close(copy);
        return std::unexpected(err);
    }
    std::vector<DirEntry> names;
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        std::string_view n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        // The name is copied because the next readdir may reuse the entry. Some file systems
        // report the type as DT_UNKNOWN.
        names.push_back(DirEntry{std::string(n), e->d_type});
    }
    ::closedir(d);
    return names;
}

}  // namespace norvo_machine::tools::fs

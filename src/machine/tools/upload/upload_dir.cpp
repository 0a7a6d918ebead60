/*
 * Works on upload directories through held descriptors: a directory is reached by walking from the
 * root one component at a time without following links, and later operations name a single entry
 * relative to it. Entry names are checked before they reach the system, and files are checked
 * after opening, on the descriptor itself. Calls that change the disk go through the Syscalls
 * object given to open, which each child handle receives in turn. Failures come back as an IoError
 * holding either an errno or a fixed text.
 */
#include "machine/tools/upload/upload_dir.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

namespace norvo_machine::sys::upload {

namespace {

// Call it straight after the failing call, since any later call may overwrite errno.
std::unexpected<IoError> fail_errno() { return std::unexpected(IoError::from_errno(errno)); }

std::unexpected<IoError> fail(IoKind kind, std::string_view text) {
    return std::unexpected(IoError::fixed(kind, text));
}

constexpr std::string_view not_private =
    "upload state must belong to this user and have private permissions";

// Refusing slashes and dot names keeps every relative call inside the held directory.
Io<void> check_name(std::string_view name) {
    if (!one_name(name)) {
        return fail(IoKind::invalid_input, "upload entry must be one normal path component");
    }
    return {};
}

Io<struct stat> stat_fd(int fd) {
    struct stat st {};

    if (::fstat(fd, &st) != 0) {
        return fail_errno();
    }
    return st;
}

Io<UniqueFd> open_dir_at(int dir, std::string const& name) {
    int fd;
    do {
        // O_NOFOLLOW guards only the last component, which is enough here because callers pass a
        // single name. O_DIRECTORY makes anything other than a directory fail.
        fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail_errno();
    }
    return UniqueFd(fd);
}

}  // namespace

int Syscalls::mkdirat(int dir, char const* name, mode_t mode) const {
    return ::mkdirat(dir, name, mode);
}

// O_CREAT is added here, so callers pass only the remaining flags.
int Syscalls::create_at(int dir, char const* name, int flags, mode_t mode) const {
    return ::openat(dir, name, flags | O_CREAT, mode);
}

ssize_t Syscalls::write(int fd, void const* bytes, std::size_t size) const {
    return ::write(fd, bytes, size);
}

ssize_t Syscalls::pwrite(int fd, void const* bytes, std::size_t size, off_t at) const {
    return ::pwrite(fd, bytes, size, at);
}

int Syscalls::fsync(int fd) const { return ::fsync(fd); }

int Syscalls::ftruncate(int fd, off_t size) const { return ::ftruncate(fd, size); }

int Syscalls::renameat(int from_dir, char const* from, int to_dir, char const* to) const {
    return ::renameat(from_dir, from, to_dir, to);
}

int Syscalls::linkat(int from_dir, char const* from, int to_dir, char const* to) const {
    // Flag 0 leaves a symbolic link unfollowed, which publish_new relies on.
    return ::linkat(from_dir, from, to_dir, to, 0);
}

int Syscalls::unlinkat(int dir, char const* name, int flags) const {
    return ::unlinkat(dir, name, flags);
}

Syscalls const& real_syscalls() {
    // The static object lives until the program ends, so handles may refer to it for as long as
    // they exist.
    static Syscalls const real;
    return real;
}

// Only codes that callers branch on get their own kind. Others, such as ELOOP or ENOTEMPTY, become
// other and are told apart by the stored code.
IoError IoError::from_errno(int code) {
    IoKind kind = IoKind::other;
    switch (code) {
        case ENOENT:
            kind = IoKind::not_found;
            break;
        case EACCES:
        case EPERM:
            kind = IoKind::permission_denied;
            break;
        case EEXIST:
            kind = IoKind::already_exists;
            break;
        case EWOULDBLOCK:
            kind = IoKind::would_block;
            break;
        default:
            break;
    }
    return IoError{kind, {}, code};
}

IoError IoError::fixed(IoKind kind, std::string_view text) {
    return IoError{kind, std::string(text), 0};
}

std::string IoError::message() const {
    // Code 0 marks an error made by fixed(); otherwise the text comes from the system, as in "No
    // such file or directory (os error 2)" for ENOENT.
    if (code == 0) {
        return text;
    }
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Inode numbers are unique only within one file system, so the device is part of the identity.
UploadIdentity UploadIdentity::of(struct stat const& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Io<UploadIdentity> UploadIdentity::of_fd(int fd) {
    auto st = stat_fd(fd);
    if (!st) {
        return std::unexpected(st.error());
    }
    return of(*st);
}

// The zero byte matters because names are passed on as C strings: "a", a zero byte and "b" would
// otherwise act on the entry "a".
bool one_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_private(struct stat const& st) {
    // The mask covers all group and other bits: 0600 & 077 is 0, while 0640 & 077 is 040 and
    // fails. Ownership is compared with the effective user.
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Io<void> full_flush(int fd, Syscalls const& syscalls) {
    // An interrupted flush is repeated; any other failure is returned, so success means fsync
    // itself succeeded.
    while (syscalls.fsync(fd) != 0) {
        if (errno != EINTR) {
            return fail_errno();
        }
    }
    return {};
}

Io<void> UploadDir::flush(int fd) const { return full_flush(fd, *sys_); }

Io<UploadDir> UploadDir::open(std::filesystem::path const& path, bool create,
                              Syscalls const& syscalls) {
    auto const& text = path.native();
    if (text.empty() || text.front() != '/') {
        return fail(IoKind::invalid_input, "upload directory must be absolute");
    }
    int root;
    do {
        root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (root < 0 && errno == EINTR);
    if (root < 0) {
        return fail_errno();
    }
    UploadDir at("/", UniqueFd(root), syscalls);
    // For "/a/./b/" the parts are "a", ".", "b" and an empty one, so only a and b are opened.
    for (auto const& part : path.relative_path()) {
        auto name = part.native();
        if (name.empty() || name == ".") {
            continue;  // a trailing separator or a "." entry
        }
        if (name == "..") {
            return fail(IoKind::invalid_input, "upload paths cannot contain dot components");
        }
        auto next = at.child(name);
        // Only a missing entry leads to creation. A link or a plain file fails with another kind
        // and ends the walk.
        if (!next && next.error().kind == IoKind::not_found && create) {
            next = at.create_dir(name);
            // Another process may create the directory between the two calls; the one it made is
            // then opened under the same no-link rule.
            if (!next && next.error().kind == IoKind::already_exists) {
                next = at.child(name);
            }
        }
        if (!next) {
            return std::unexpected(next.error());
        }
        at = std::move(*next);
    }
    return at;
}

Io<UploadDir> UploadDir::child(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }
    std::string n(name);
    auto fd = open_dir_at(fd_.get(), n);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    // The path is kept beside the descriptor so that unchanged() can walk it again later.
    return UploadDir(path_ / n, std::move(*fd), *sys_);
}

Io<bool> UploadDir::exists(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }

    struct stat st {};

    // Looks at the entry itself, so a link counts as existing even when its target does not.
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return fail_errno();
}

Io<UploadDir> UploadDir::create_dir(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }
    if (sys_->mkdirat(fd_.get(), std::string(name).c_str(), 0700) != 0) {
        return fail_errno();
    }
    // Flushing the parent makes the new entry durable before anyone uses it.
    if (auto f = flush(fd_.get()); !f) {
        return std::unexpected(f.error());
    }
    // Opens the directory through the usual check, so an entry swapped for a link in the meantime
    // is refused.
    return child(name);
}

Io<void> UploadDir::remove_dir(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return c;
    }
    if (sys_->unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
        return fail_errno();
    }
    return {};
}

Io<UniqueFd> UploadDir::create_file(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }
    int fd;
    do {
        // O_EXCL makes creation fail on any existing entry, links included, so the file returned
        // is new. The parent is not flushed here; lock() and replace_index() do that themselves.
        fd = sys_->create_at(fd_.get(), std::string(name).c_str(),
                             O_RDWR | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail_errno();
    }
    UniqueFd file(fd);
    auto st = stat_fd(file.get());
    if (!st) {
        return std::unexpected(st.error());
    }
    // The mode passed above is a request, and some file systems assign their own owner or bits, so
    // the result is checked.
    if (!is_private(*st)) {
        return fail(IoKind::permission_denied, not_private);
    }
    return file;
}

Io<UniqueFd> UploadDir::open_file(std::string_view name, bool write) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }
    int fd;
    do {
        // O_NONBLOCK keeps a pipe without a writer from stalling the open before its type can be
        // checked.
        fd = ::openat(fd_.get(), std::string(name).c_str(),
                      (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail_errno();
    }
    UniqueFd file(fd);
    auto st = stat_fd(file.get());
    if (!st) {
        return std::unexpected(st.error());
    }
    // The type is read from the open descriptor, so it describes the file that will be used even
    // if the name is changed afterwards.
    if (!S_ISREG(st->st_mode)) {
        return fail(IoKind::invalid_input, "upload entry is not a regular file");
    }
    return file;
}

Io<UniqueFd> UploadDir::open_private(std::string_view name, bool write) const {
    auto file = open_file(name, write);
    if (!file) {
        return file;
    }
    auto st = stat_fd(file->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!is_private(*st)) {
        return fail(IoKind::permission_denied, not_private);
    }
    return file;
}

Io<std::string> UploadDir::read_private(std::string_view name, std::size_t limit) const {
    auto file = open_private(name, false);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto st = stat_fd(file->get());
    if (!st) {
        return std::unexpected(st.error());
    }
    constexpr std::string_view too_big = "upload state exceeds its bounded size";
    // Refuses a file that is already too large before reading any of it; the loop below covers one
    // that grows after this check.
    if (static_cast<std::uint64_t>(st->st_size) > limit) {
        return fail(IoKind::invalid_input, too_big);
    }
    std::string out;
    std::string buf(65536, '\0');
    while (out.size() <= limit) {
        // Asks for at most one byte past the limit, which is how growth is noticed. With limit 5,
        // a five-byte file ends at the zero read, while a sixth byte ends the loop and is refused
        // below. The sum needs a limit below the largest size_t.
        auto want = std::min(buf.size(), limit + 1 - out.size());
        auto n = ::read(file->get(), buf.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail_errno();
        }
        if (n == 0) {
            break;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (out.size() > limit) {
        return fail(IoKind::invalid_input, too_big);
    }
    return out;
}

Io<void> UploadDir::require_private() const {
    auto st = stat_fd(fd_.get());
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!is_private(*st)) {
        return fail(IoKind::permission_denied, not_private);
    }
    return {};
}

Io<bool> UploadDir::regular_file(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return std::unexpected(c.error());
    }

    struct stat st {};

    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link is reported as not regular even when it points to a regular file, and a missing
        // entry gives false rather than an error.
        return S_ISREG(st.st_mode);
    }
    if (errno == ENOENT) {
        return false;
    }
    return fail_errno();
}

// Writes the new text under a second name and renames it over the index, so a reader sees either
// the old index or the complete new one. Until the rename succeeds, a failure leaves the old index
// untouched. The fixed second name means that callers must not run this at the same time on one
// directory.
Io<void> UploadDir::replace_index(std::string_view bytes) const {
    // create_file refuses an existing entry, so what an interrupted run left behind has to go
    // first.
    if (auto r = remove_file(index_next_name); !r) {
        return r;
    }
    auto file = create_file(index_next_name);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may write less than asked or be capped here, so done advances by what was
        // written and the loop sends the rest.
        auto want = std::min<std::size_t>(bytes.size() - done, 2147483647);
        auto n = sys_->write(file->get(), bytes.data() + done, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail_errno();
        }
        // A write that makes no progress would otherwise repeat forever.
        if (n == 0) {
            return fail(IoKind::write_zero, "failed to write whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename: after a crash the index name could otherwise refer to a file
    // whose bytes never reached the disk.
    if (auto f = flush(file->get()); !f) {
        return f;
    }
    if (sys_->renameat(fd_.get(), std::string(index_next_name).c_str(), fd_.get(),
                       std::string(index_name).c_str()) != 0) {
        return fail_errno();
    }
    // Makes the rename itself durable. If this fails, the error is returned although the new index
    // is already in place.
    return flush(fd_.get());
}

// Linking fails when the name is taken, where a rename would replace the entry. The staged name
// stays until it is removed separately, and both directories must be on one file system.
Io<void> UploadDir::publish_new(std::string_view name, UploadDir const& from) const {
    if (auto c = check_name(name); !c) {
        return c;
    }
    // No AT_SYMLINK_FOLLOW: a "data" that became a link is linked as the link, never followed.
    if (sys_->linkat(from.fd(), std::string(data_name).c_str(), fd_.get(),
                     std::string(name).c_str()) != 0) {
        return fail_errno();
    }
    // Covers the new directory entry, not the file's bytes, which are to be flushed by whoever
    // wrote them.
    return flush(fd_.get());
}

Io<void> UploadDir::remove_file(std::string_view name) const {
    if (auto c = check_name(name); !c) {
        return c;
    }
    // An absent file counts as removed, which lets replace_index() call this without checking
    // first.
    if (sys_->unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
        return fail_errno();
    }
    return {};
}

// The returned descriptor is the lock: it is held while that descriptor stays open. The file is
// left in place, so later callers lock the same inode.
Io<UniqueFd> UploadDir::lock() const {
    auto file = create_file(lock_name);
    if (file) {
        if (auto f = flush(fd_.get()); !f) {
            return std::unexpected(f.error());
        }
    } else if (file.error().kind == IoKind::already_exists) {
        // The file exists from an earlier or concurrent caller, and it must be private before it
        // is used.
        file = open_private(lock_name, true);
    }
    if (!file) {
        return file;
    }
    // LOCK_NB returns at once when another open file holds the lock, which reaches the caller as
    // would_block.
    while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return fail_errno();
        }
    }
    return file;
}

// Walks the stored path again and compares the result with the held directory, because the
// descriptor keeps working after the directory is moved or replaced. A missing path or a link on
// the way gives the walk's own error.
Io<void> UploadDir::unchanged() const {
    auto fresh = open(path_, false, *sys_);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    auto a = identity();
    auto b = fresh->identity();
    if (!a) {
        return std::unexpected(a.error());
    }
    if (!b) {
        return std::unexpected(b.error());
    }
    // The path leads to a different directory, so files written through this handle would not
    // appear under it.
    if (*a != *b) {
        return fail(IoKind::permission_denied, "upload directory was replaced");
    }
    return {};
}

}  // namespace norvo_machine::sys::upload

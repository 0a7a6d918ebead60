// Private copies of the folders where the sandbox makes names, and what goes back from them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/exec_error.hpp"
#include "exec/sandbox/detail/kept_folder.hpp"
#include "platform/sys.hpp"

namespace norvo_exec::sandbox::detail {

namespace fs = std::filesystem;
namespace sys = norvo_platform::sys;
using norvo_platform::UniqueFd;

namespace {

// Larger files are not copied back: the names that go back are sign-ins, locks and sessions.
constexpr off_t largest_copied = 64 << 20;
// Counted from a listed name at depth 0, so depth 32 is still copied and anything below it is left
// behind without a message.
constexpr int deepest_copy = 32;

// The folder is opened anew because closedir closes the descriptor it was given; the caller's
// `dir` stays open. A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return names;
    }
    while (auto* e = ::readdir(listing)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(listing);
    return names;
}

// The bytes of the regular file `name` in `dir`, or nothing when it is not one or too large.
std::optional<std::string> read_regular(int dir, std::string const& name, mode_t* mode = nullptr) {
    // Without O_NONBLOCK a FIFO under this name would hold up the open. The type is then checked
    // on the open descriptor, so the name cannot be swapped between check and read.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));

    struct stat st {};

    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largest_copied) {
        return std::nullopt;
    }
    if (mode != nullptr) {
        *mode = st.st_mode & 0777;
    }
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is only a snapshot; a file still growing while it is read is stopped
        // here.
        if (static_cast<off_t>(text.size()) > largest_copied) {
            return std::nullopt;
        }
    }
    return text;
}

void tell(std::string const& text) {
    auto line = fmt::format("norvo: sandbox: {}\n", text);
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// Replaces `name` in `dir` with `text` as a file of its own: a temporary beside it, flushed and
// renamed over it, the folder flushed.
bool replace_in(int dir, std::string const& name, std::string_view text, mode_t mode) {
    static unsigned counter = 0;
    auto temporary = fmt::format(".{}.norvo-{}-{}", name, ::getpid(), ++counter);
    // The mask drops execute bits, and the umask applies on top: 0755 becomes at most 0644.
    UniqueFd fd(::openat(dir, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
    if (!fd) {
        return false;
    }
    bool ok = sys::write_all(fd.get(), text).has_value() && ::fsync(fd.get()) == 0;
    fd.reset();
    // The rename comes only after the flush, so the name leads to either the old text or the whole
    // new one. On failure the temporary is removed and the old file stays.
    if (!ok || ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return false;
    }
    ::fsync(dir);
    return true;
}

// Carries the private copy of the replaced file to the real folder if its text differs from
// `replaced_was`. Success updates `replaced_was`, so calling this after each event and once more
// at the end writes nothing twice; a failed write leaves it, so the next call tries again. A file
// deleted inside is not deleted outside.
void copy_replaced(KeptFolder& k) {
    if (!k.replaced) {
        return;
    }
    mode_t mode = k.replaced_mode;
    auto now = read_regular(k.mine.get(), *k.replaced, &mode);
    // With no file at the start `replaced_was` is empty, which differs from any text, even one of
    // zero bytes, so a newly made file is copied too.
    if (!now || now == k.replaced_was) {
        return;
    }
    if (!replace_in(k.real.get(), *k.replaced, *now, mode)) {
        tell(fmt::format("cannot copy {} back: {}", (k.dir / *k.replaced).native(),
                         os_error_text(errno)));
        return;
    }
    k.replaced_was = std::move(now);
}

// Copies `name` of the private folder `from` into `to`: folders and regular files only, a file
// replacing what was there, a folder merged with one already there.
void copy_back(int from, int to, std::string const& name, fs::path const& shown, int depth) {
    struct stat st {};

    if (depth > deepest_copy || ::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        mode_t mode = st.st_mode & 0777;
        auto text = read_regular(from, name, &mode);
        if (!text || !replace_in(to, name, *text, mode)) {
            tell(fmt::format("cannot copy {} back", (shown / name).native()));
        }
        return;
    }
    // Links, sockets, FIFOs and devices end here without a message.
    if (!S_ISDIR(st.st_mode)) {
        return;
    }
    if (::mkdirat(to, name.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST) {
        tell(fmt::format("cannot copy {} back: {}", (shown / name).native(), os_error_text(errno)));
        return;
    }
    // EEXIST above may also have meant a file or a link. O_DIRECTORY and O_NOFOLLOW refuse both,
    // so a link in the real folder cannot lead the copies elsewhere.
    UniqueFd src(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd dst(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src || !dst) {
        tell(fmt::format("cannot copy {} back", (shown / name).native()));
        return;
    }
    for (auto const& entry : names_in(src.get())) {
        copy_back(src.get(), dst.get(), entry, shown / name, depth + 1);
    }
}

// A signal handler receives only the signal number, so the pid has to be global. It must be set
// before the handlers are installed: kill with pid 0 signals the caller's whole process group.
pid_t forwarded_to = 0;

void forward(int sig) { ::kill(forwarded_to, sig); }

}  // namespace

// Has to run before keep_private mounts over `dir`: `real` then still refers to the folder
// underneath, which its path no longer reaches.
Step<KeptFolder> open_kept(fs::path const& dir, Profile const& p) {
    KeptFolder k;
    k.dir = dir;
    k.real = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!k.real) {
        return failed(fmt::format("cannot open {}", dir.native()));
    }
    for (auto const& w : p.write) {
        struct stat st {};

        // Only direct children that are missing now are listed for copying back at the end. lstat
        // makes a dangling link count as present.
        if (w.parent_path() == dir && ::lstat(w.c_str(), &st) != 0) {
            k.listed.push_back(w.filename());
        }
    }
    if (p.replace_file && p.replace_file->parent_path() == dir) {
        k.replaced = p.replace_file->filename();
        k.replaced_was = read_regular(k.real.get(), *k.replaced, &k.replaced_mode);
    }
    return k;
}

// The order matters: entries are opened first, then the tmpfs hides them, then they are bound back
// through their descriptors, since their paths now lead into the tmpfs. `mine` is opened last, to
// refer to the private copy and not to the real folder.
Step<> keep_private(KeptFolder& k, Profile const& p, Grants const& grants) {
    auto const& dir = k.dir;
    bool denied = false;
    for (auto const& d : p.deny_read) {
        denied = denied || starts_with(dir, d);
    }

    struct Entry {
        fs::path path;
        UniqueFd fd;
        bool folder;
        bool bound;  // shown as it is; else covered
        bool written;
    };

    std::vector<Entry> entries;
    auto below = [&](fs::path const& g) { return starts_with(g, dir) && g != dir; };
    // The replaced file gets no mount of its own, because a rename over a mount point fails with
    // EBUSY; it is written in as an ordinary file further down.
    auto is_replaced = [&](fs::path const& path) {
        return k.replaced && path == dir / *k.replaced;
    };
    // What is granted below, the outermost of nested grants, opened while still in sight.
    for (auto const& g : grants.shown) {
        if (!below(g) || is_replaced(g)) {
            continue;
        }
        bool inside_another = false;
        for (auto const& other : grants.shown) {
            inside_another = inside_another || (other != g && below(other) && !is_replaced(other) &&
                                                starts_with(g, other));
        }
        // `inside_another` passes over equal paths, so a grant given twice is caught here.
        bool seen = false;
        for (auto const& e : entries) {
            seen = seen || e.path == g;
        }
        if (inside_another || seen) {
            continue;
        }
        UniqueFd fd(::open(g.c_str(), O_PATH | O_CLOEXEC));

        struct stat st {};

        if (fd && ::fstat(fd.get(), &st) == 0) {
            entries.push_back(
                {g, std::move(fd), S_ISDIR(st.st_mode), true, needs_writing(grants, g)});
        }
    }
    // Every other entry that was there: kept as it is, read-only, where reading is open; else
    // covered, so that the sandbox can neither read it nor put a name of its own in its place.
    for (auto const& name : names_in(k.real.get())) {
        auto path = dir / name;
        bool granted = is_replaced(path);
        for (auto const& e : entries) {
            // Checked both ways: with dir/a/b granted, the entry dir/a is not bound whole, since
            // it leads to the grant. The private dir/a then holds just the mount points made in
            // it.
            granted = granted || starts_with(path, e.path) || starts_with(e.path, path);
        }
        if (granted) {
            continue;
        }
        UniqueFd fd(::openat(k.real.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));

        struct stat st {};

        if (fd && ::fstat(fd.get(), &st) == 0) {
            entries.push_back({path, std::move(fd), S_ISDIR(st.st_mode), !denied, false});
        }
    }

    struct stat st {};

    if (::fstat(k.real.get(), &st) != 0) {
        return failed(fmt::format("cannot inspect {}", dir.native()));
    }
    // The permission bits of the real folder carry over, so 0700 gives mode=700. The size caps
    // what the sandbox can store here in memory.
    auto options = fmt::format("size=256m,mode={:o}", st.st_mode & 07777);
    if (::mount("none", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return failed(fmt::format("cannot give {} a private copy", dir.native()));
    }
    UniqueFd null(::open("/dev/null", O_PATH | O_CLOEXEC));
    for (auto const& e : entries) {
        // A folder can be mounted only on a folder and a file only on a file, so the mount point
        // is made to match.
        if (auto r = make_mount_point(dir, e.path, !e.folder); !r) {
            return r;
        }
        if (e.bound) {
            if (auto r = bind(e.fd.get(), e.path, !e.written); !r) {
                return r;
            }
        } else if (e.folder) {
            if (::mount("none", e.path.c_str(), "tmpfs",
                        MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k,mode=0555") != 0) {
                return failed(fmt::format("cannot hide {}", e.path.native()));
            }
        } else if (auto r = bind(null.get(), e.path, true, MS_NODEV); !r) {  // not even opened
            return r;
        }
    }
    k.mine = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!k.mine) {
        return failed(fmt::format("cannot open the private copy of {}", dir.native()));
    }
    // What is written in is the very text copy_replaced compares with later, so an untouched copy
    // counts as unchanged.
    if (k.replaced && k.replaced_was) {
        UniqueFd copy(::openat(k.mine.get(), k.replaced->c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               k.replaced_mode));
        if (!copy || !sys::write_all(copy.get(), *k.replaced_was)) {
            return failed(fmt::format("cannot copy {} in", (dir / *k.replaced).native()));
        }
    }
    return {};
}

// Never returns: it waits for the child, copies back, and ends this process the way the child
// ended.
void keep_until_done(std::vector<KeptFolder>& kept, pid_t child) {
    // Nothing of this process is to be read or traced from inside, and what the child writes
    // ends with the child.
    ::prctl(PR_SET_DUMPABLE, 0);
    // Standard input and output are let go, so that this process does not hold a pipe open after
    // the child is done with it. Standard error stays for tell.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::close(null);
    }
    forwarded_to = child;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        std::signal(sig, forward);
    }
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    std::vector<std::pair<int, KeptFolder*>> watched;
    for (auto& k : kept) {
        if (k.replaced && watch) {
            // The folder is watched, not the file, because a rename puts a new inode under the
            // name. IN_MOVED_TO catches that case, IN_CLOSE_WRITE a file written in place.
            int wd = ::inotify_add_watch(watch.get(), k.dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
            if (wd >= 0) {
                watched.emplace_back(wd, &k);
            }
        }
    }
    // The pidfd turns readable when the child ends, so one poll waits for both that and file
    // changes. Without it the loop is skipped and the file is copied only at the end.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    while (ended) {
        pollfd fds[2] = {{ended.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
        if (::poll(fds, watch ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Events still queued may be dropped, as the pass after waitpid compares the file once
        // more.
        if (fds[0].revents != 0) {
            break;
        }
        alignas(inotify_event) char buf[8192];
        ssize_t n = ::read(watch.get(), buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto const* e = reinterpret_cast<inotify_event const*>(buf + at);
            // Records vary in length: a 16-byte header with `len` 16 for a short padded name moves
            // on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            for (auto [wd, k] : watched) {
                // An event without a name has `len` 0, and its `name` must not be read. A queue
                // overflow carries wd -1 and matches no folder.
                if (wd == e->wd && e->len > 0 && *k->replaced == e->name) {
                    copy_replaced(*k);
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (auto& k : kept) {
        copy_replaced(k);
        for (auto const& name : k.listed) {
            copy_back(k.mine.get(), k.real.get(), name, k.dir, 0);
        }
    }
    // Dying of the same signal shows the caller the true cause. The core limit of 0 prevents a
    // second dump, and the default action must be back and the signal unblocked for it to take
    // effect. Should it not kill, the exit code tells it: 143 for SIGTERM, 128 + 15.
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace norvo_exec::sandbox::detail

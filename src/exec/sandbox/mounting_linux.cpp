// Mount steps of the sandbox helper shared by its parts: binds, mount points, a private /dev,
// and finding second views of denied folders among the mounts.
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "exec/sandbox/detail/mounting.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_exec::sandbox::detail {

namespace fs = std::filesystem;
using norvo_platform::UniqueFd;

// Each list contains the one before it: `writable`, then `named` with the readable paths, then
// `granted` with `made_in`, then `shown` with the working folder. The working folder is therefore
// only shown, and being in it grants nothing. The copies are taken in this order, so a path added
// to an early list reaches all later ones.
Grants grants_of(Profile const& p, std::vector<fs::path> const& made_in, fs::path const& cwd) {
    Grants g;
    g.writable = p.write;
    if (p.replace_file) {
        g.writable.push_back(*p.replace_file);
    }
    g.named = g.writable;
    g.named.insert(g.named.end(), p.read.begin(), p.read.end());
    g.granted = g.named;
    g.granted.insert(g.granted.end(), made_in.begin(), made_in.end());
    g.shown = g.granted;
    if (!cwd.empty()) {
        g.shown.push_back(cwd);
    }
    return g;
}

// Looks both ways, since a folder above a writable one matters as well. With /srv/app/data
// writable, /srv/app and /srv/app/data/x both give true, while /srv/app/lib gives false.
bool needs_writing(Grants const& g, fs::path const& path) {
    for (auto const& w : g.writable) {
        if (starts_with(path, w) || starts_with(w, path)) {
            return true;
        }
    }
    return false;
}

Step<> remount_read_only(fs::path const& target, unsigned long more) {
    struct statvfs sv {};

    if (::statvfs(target.c_str(), &sv) != 0) {
        return failed(fmt::format("cannot keep {} read-only", target.native()));
    }
    // MS_BIND together with MS_REMOUNT changes the flags of this mount alone, not of the
    // filesystem behind it, which other mounts may share.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | more;
    // A remount replaces the whole set of flags, so those in force are read back and passed again.
    // Leaving one out would drop it, and in a user namespace the kernel refuses to drop flags
    // inherited from outside, which would make the call fail.
    std::pair<unsigned long, unsigned long> const kept[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (auto [st, ms] : kept) {
        if (sv.f_flag & st) {
            flags |= ms;
        }
    }
    if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
        return failed(fmt::format("cannot keep {} read-only", target.native()));
    }
    return {};
}

Step<> bind(int source, fs::path const& target, bool read_only, unsigned long more) {
    // Goes through the descriptor, so the source can still be bound after its path was covered by
    // another mount. This needs /proc to be mounted.
    auto from = fmt::format("/proc/self/fd/{}", source);
    if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return failed(fmt::format("cannot keep {} in sight", target.native()));
    }
    // Needs a second call, because the kernel ignores MS_RDONLY on the call that creates a bind.
    // `more` counts only when `read_only` is set.
    return read_only ? remount_read_only(target, more) : Step<>{};
}

// Creates what is missing between `top` and `path`, one component at a time. `top` must exist and
// `path` must lie under it. For /dev and /dev/pts/x that means /dev/pts, then x as a file or a
// folder, because a bind needs a target of the same sort as its source.
Step<> make_mount_point(fs::path const& top, fs::path const& path, bool file) {
    auto at = top;
    auto rel = path.lexically_relative(top);
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        bool last = std::next(it) == rel.end();
        if (last && file) {
            // An existing file is good enough, as O_EXCL is not given, but O_NOFOLLOW refuses a
            // link in the last place. The descriptor closes at once: only the name is needed.
            UniqueFd made(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0444));
            if (!made) {
                return failed(fmt::format("cannot keep {} in sight", path.native()));
            }
        } else if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            return failed(fmt::format("cannot keep {} in sight", path.native()));
        }
    }
    return {};
}

namespace {

// One mount: `root` is the folder of the filesystem that it shows, and `point` is where it shows
// it.
struct MountLine {
    std::string device;  // "major:minor"
    fs::path root;
    fs::path point;
};

// Undoes the octal escapes (\040 for a space, ...) of a mountinfo field.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            // Three octal digits make one byte: \040 is 0*64 + 4*8 + 0 = 32, a space.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Keeps the third to fifth fields of each line: "41 28 8:1 /data /mnt/d rw" gives device 8:1, root
// /data and point /mnt/d. Lines with fewer than five fields are skipped.
std::vector<MountLine> mount_lines(std::string_view text) {
    std::vector<MountLine> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size() && fields.size() < 5;) {
            auto space = line.find(' ', at);
            fields.push_back(line.substr(at, space - at));
            at = space == std::string_view::npos ? line.size() : space + 1;
        }
        if (fields.size() == 5) {
            // Unescaped only after the split, since a space restored earlier would cut a path in
            // two.
            out.push_back({std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4])});
        }
    }
    return out;
}

}  // namespace

// Finds mount points outside the denied folders that show something from inside them. Each denied
// folder is translated into its place within its filesystem, and then compared with the roots of
// the other mounts of the same device.
std::vector<fs::path> mounts_inside(std::vector<fs::path> const& denied,
                                    std::string_view mountinfo) {
    auto lines = mount_lines(mountinfo);
    auto inside_denied = [&](fs::path const& point) {
        for (auto const& d : denied) {
            if (d != "/" && starts_with(point, d)) {
                return true;
            }
        }
        return false;
    };
    std::vector<fs::path> out;
    for (auto const& d : denied) {
        struct stat st {};

        // Every mount point lies under "/", so it has no outside to search. A folder that cannot
        // be examined has no device to compare and is passed over.
        if (d == "/" || ::stat(d.c_str(), &st) != 0) {
            continue;
        }
        auto device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
        // The mount the folder is reached through: the deepest on its path, the last of equals.
        MountLine const* holder = nullptr;
        for (auto const& m : lines) {
            // On equal depth the later line wins, because a mount made later on the same point
            // covers the earlier one.
            if (m.device == device && starts_with(d, m.point) &&
                (holder == nullptr ||
                 std::distance(m.point.begin(), m.point.end()) >=
                     std::distance(holder->point.begin(), holder->point.end()))) {
                holder = &m;
            }
        }
        if (holder == nullptr) {
            continue;
        }
        auto rel = d.lexically_relative(holder->point);
        // With 8:2 mounted from / on /home, the denied /home/u/secret has the place /u/secret. A
        // mount of 8:2 with root /u/secret/keys on /mnt/k is then reported as /mnt/k. The "." case
        // is a denied folder that is itself the mount point.
        auto place = rel.empty() || rel == "." ? holder->root : holder->root / rel;
        for (auto const& m : lines) {
            // `holder` points into `lines`, so comparing addresses identifies the very same mount;
            // `lines` must not change during the loop. Points inside a denied folder are left out,
            // as the denial of that folder reaches them.
            if (&m == holder || m.device != device || !starts_with(m.root, place) ||
                inside_denied(m.point)) {
                continue;
            }
            bool seen = false;
            for (auto const& o : out) {
                seen = seen || o == m.point;
            }
            if (!seen) {
                out.push_back(m.point);
            }
        }
    }
    return out;
}

// Builds a new /dev over the present one, in an order that matters: devices are opened before they
// are covered, and the read-only remount follows the last entry made. A failure returns at once
// and leaves the mounts made so far in place.
Step<> private_dev() {
    struct Node {
        char const* name;
        UniqueFd fd;
    };

    std::vector<Node> nodes;
    for (char const* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        // O_PATH gets hold of the node without opening the device, so "tty" works even without a
        // controlling terminal. A device the machine lacks is simply left out.
        UniqueFd fd(::open(fmt::format("/dev/{}", name).c_str(), O_PATH | O_CLOEXEC));

        struct stat st {};

        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISCHR(st.st_mode)) {
            nodes.push_back({name, std::move(fd)});
        }
    }
    if (::mount("none", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=0755") != 0) {
        return failed("cannot give the sandbox a /dev of its own");
    }
    for (auto const& n : nodes) {
        auto path = fs::path("/dev") / n.name;
        if (auto r = make_mount_point("/dev", path, true); !r) {
            return r;
        }
        if (auto r = bind(n.fd.get(), path, false); !r) {
            return r;
        }
    }
    // Terminals: only those the sandbox opens itself are in this instance, whose ptmx is bound
    // on /dev/ptmx. Where the kernel refuses one, the sandbox has no terminals at all rather
    // than the owner's.
    if (::mkdir("/dev/pts", 0755) != 0) {
        return failed("cannot give the sandbox terminals of its own");
    }
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") == 0) {
        UniqueFd ptmx(::open("/dev/pts/ptmx", O_PATH | O_CLOEXEC));
        if (!ptmx) {
            return failed("cannot give the sandbox terminals of its own");
        }
        if (auto r = make_mount_point("/dev", "/dev/ptmx", true); !r) {
            return r;
        }
        if (auto r = bind(ptmx.get(), "/dev/ptmx", false); !r) {
            return r;
        }
    } else if (::mount("none", "/dev/pts", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
                       "size=4k,mode=0555") != 0) {
        return failed("cannot give the sandbox terminals of its own");
    }
    // World-writable with the sticky bit, as shared memory folders usually are: users can create
    // entries but not remove those of others.
    if (::mkdir("/dev/shm", 0755) != 0 ||
        ::mount("none", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return failed("cannot give the sandbox a /dev/shm of its own");
    }
    // Message queues live in the sandbox's own IPC namespace; without this mount they stay
    // reachable by name only, which is as private.
    if (::mkdir("/dev/mqueue", 0755) == 0) {
        ::mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
    // /proc/self is resolved by whichever process follows the link, so each one reaches its own
    // descriptors.
    std::pair<char const*, char const*> const links[] = {{"/proc/self/fd", "/dev/fd"},
                                                         {"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"}};
    for (auto [to, at] : links) {
        if (::symlink(to, at) != 0) {
            return failed(fmt::format("cannot make {}", at));
        }
    }
    // Last, because nothing can be created in this tmpfs afterwards. The devices, terminals and
    // shared memory are mounts of other filesystems and keep their own flags.
    if (::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NOEXEC,
                "size=64k,mode=0755") != 0) {
        return failed("cannot keep /dev read-only");
    }
    return {};
}

}  // namespace norvo_exec::sandbox::detail

// The Landlock side of the sandbox helper: which rights it handles on this kernel and which
// folders and files it grants them on.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/exec_error.hpp"
#include "exec/sandbox/detail/landlock.hpp"
#include "platform/unique_fd.hpp"

// Rights and scopes of ABI 3, 5, 6 and 9, which these headers may not know yet.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace norvo_exec::sandbox::detail {

namespace fs = std::filesystem;
using norvo_platform::UniqueFd;

std::unexpected<Failure> failed(std::string const& what, int code) {
    return std::unexpected(Failure{fmt::format("{}: {}", what, os_error_text(code))});
}

namespace {

// The ruleset's attribute as ABI 6 reads it; older kernels are given only its first fields.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

struct Rights {
    std::uint64_t handled = 0;
    std::uint64_t read =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    std::uint64_t write = 0;
    // What a folder where names are made needs: a file made there is written, read back after
    // it replaced another, and removed or renamed; a lock may be a folder made and removed; a
    // folder made on first use is listed. Its entries of before are pinned by the helper.
    std::uint64_t make = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                         LANDLOCK_ACCESS_FS_READ_DIR;
    std::uint64_t file_only =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
    std::uint64_t scoped = 0;
};

Rights rights_for(int abi) {
    Rights r;
    r.handled =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) {
        r.handled |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        r.handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
        r.file_only |= LANDLOCK_ACCESS_FS_TRUNCATE;
        r.make |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    // Handled and granted only on the sandbox's own terminals: no other device is driven by
    // ioctl from inside (TIOCSTI among them).
    std::uint64_t never = 0;
    if (abi >= 5) {
        r.handled |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
        r.file_only |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
        never |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    if (abi >= 6) {
        r.scoped = LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
    }
    // Handled and never granted: a socket by its path is reached only when made inside.
    if (abi >= resolve_unix_abi) {
        r.handled |= LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
        never |= LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
    }
    r.write = r.handled & ~r.read & ~never;
    return r;
}

struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;

    bool operator==(Inode const&) const = default;
};

bool holds(std::vector<Inode> const& list, Inode id) {
    for (auto const& i : list) {
        if (i == id) {
            return true;
        }
    }
    return false;
}

// The denied folders and the folders on the way down to them, by inode: a link, a bind mount
// or any other second path to one of them is judged as the folder itself.
struct Denied {
    std::vector<Inode> folders;
    std::vector<Inode> on_the_way;
};

Denied denied_inodes(std::vector<fs::path> const& deny) {
    Denied d;
    for (auto const& path : deny) {
        std::error_code ec;
        auto real = fs::weakly_canonical(path, ec);
        if (ec) {
            real = path;
        }
        fs::path prefix;
        for (auto const& part : real) {
            prefix /= part;

            struct stat st {};

            if (::stat(prefix.c_str(), &st) != 0) {
                break;  // what does not exist yet stays closed under the last folder that does
            }
            Inode id{st.st_dev, st.st_ino};
            auto& list = prefix == real ? d.folders : d.on_the_way;
            if (!holds(list, id)) {
                list.push_back(id);
            }
        }
    }
    return d;
}

// Bounds the walk even through bind mounts that lead back up.
constexpr int deepest_walk = 64;

class Ruleset {
public:
    Ruleset(int fd, Rights rights) : fd_(fd), rights_(rights) {}

    // A path that does not exist grants nothing.
    Step<> allow(fs::path const& path, std::uint64_t access) {
        UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!target) {
            return {};
        }
        return allow_fd(target.get(), access, path.native());
    }

    // Reading everywhere but under the denied folders: every entry of a folder on the way down
    // is granted but those that lead there, since a grant covers all below it. Entries are
    // opened without following links: a rule on a link's target would open that target by
    // every path, so a link is judged by the path it leads to, which the walk reaches itself.
    Step<> allow_reading_except(int dir, Denied const& deny, int depth, std::string const& shown) {
        if (depth > deepest_walk) {
            return {};
        }
        std::vector<std::string> names;
        {
            int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
            if (d == nullptr) {
                if (copy >= 0) {
                    ::close(copy);
                }
                return {};
            }
            while (auto* e = ::readdir(d)) {
                std::string_view n(e->d_name);
                if (n != "." && n != "..") {
                    names.emplace_back(n);
                }
            }
            ::closedir(d);
        }
        for (auto const& name : names) {
            UniqueFd entry(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));

            struct stat st {};

            if (!entry || ::fstat(entry.get(), &st) != 0 || S_ISLNK(st.st_mode)) {
                continue;
            }
            Inode id{st.st_dev, st.st_ino};
            auto path = shown + (shown.ends_with('/') ? "" : "/") + name;
            if (holds(deny.folders, id)) {
                continue;
            }
            if (S_ISDIR(st.st_mode) && holds(deny.on_the_way, id)) {
                UniqueFd sub(
                    ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub) {
                    if (auto r = allow_reading_except(sub.get(), deny, depth + 1, path); !r) {
                        return r;
                    }
                }
                continue;
            }
            // A rule on a file holds for its inode, so a second name of a file inside a denied
            // folder, left beside the way down, would open it there too.
            if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
                continue;
            }
            if (auto r = allow_fd(entry.get(), rights_.read, path); !r) {
                return r;
            }
        }
        return {};
    }

    Step<> restrict_self() {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            return failed("cannot forbid new privileges");
        }
        if (::syscall(SYS_landlock_restrict_self, fd_.get(), 0) != 0) {
            return failed("cannot enter the Landlock sandbox");
        }
        return {};
    }

private:
    Step<> allow_fd(int fd, std::uint64_t access, std::string const& shown) {
        struct stat st {};

        if (::fstat(fd, &st) != 0) {
            return failed(fmt::format("cannot inspect {}", shown));
        }
        if (!S_ISDIR(st.st_mode)) {
            access &= rights_.file_only;
        }
        landlock_path_beneath_attr rule{};
        rule.allowed_access = access & rights_.handled;
        rule.parent_fd = fd;
        if (rule.allowed_access == 0) {
            return {};
        }
        if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
            0) {
            return failed(fmt::format("cannot open {} in the sandbox", shown));
        }
        return {};
    }

    UniqueFd fd_;
    Rights rights_;
};

}  // namespace

Step<> apply_landlock(Profile const& p, int abi, std::vector<fs::path> const& made_in) {
    auto rights = rights_for(abi);
    RulesetAttr attr{.handled_access_fs = rights.handled, .scoped = rights.scoped};
    std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
        return failed("cannot create a Landlock ruleset");
    }
    Ruleset rules(static_cast<int>(fd), rights);
    bool root_denied = false;
    for (auto const& d : p.deny_read) {
        root_denied = root_denied || d == "/";
    }
    if (p.deny_read.empty()) {
        if (auto r = rules.allow("/", rights.read); !r) {
            return r;
        }
    } else if (!root_denied) {
        UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) {
            return failed("cannot open /");
        }
        if (auto r = rules.allow_reading_except(root.get(), denied_inodes(p.deny_read), 0, "/");
            !r) {
            return r;
        }
    }
    for (auto const& path : p.read) {
        if (auto r = rules.allow(path, rights.read); !r) {
            return r;
        }
    }
    for (auto const& path : p.write) {
        if (auto r = rules.allow(path, rights.read | rights.write); !r) {
            return r;
        }
    }
    for (auto const& dir : made_in) {
        if (auto r = rules.allow(dir, rights.make); !r) {
            return r;
        }
    }
    // The sandbox's /dev: the sinks written, its own terminals also driven by ioctl, its own
    // shared memory used as a folder of its own.
    auto const read_write = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;
    std::pair<char const*, std::uint64_t> const devices[] = {
        {"/dev/null", read_write},
        {"/dev/zero", read_write},
        {"/dev/full", read_write},
        {"/dev/tty", read_write},
        {"/dev/pts", read_write | LANDLOCK_ACCESS_FS_IOCTL_DEV},
        {"/dev/ptmx", read_write | LANDLOCK_ACCESS_FS_IOCTL_DEV},
        {"/dev/shm", rights.read | rights.write}};
    for (auto [path, access] : devices) {
        if (auto r = rules.allow(path, access); !r) {
            return r;
        }
    }
    if (p.replace_file) {
        if (auto r = rules.allow(*p.replace_file, rights.read | rights.write); !r) {
            return r;
        }
    }
    return rules.restrict_self();
}

}  // namespace norvo_exec::sandbox::detail

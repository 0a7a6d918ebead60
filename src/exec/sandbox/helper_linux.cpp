// The sandbox helper: applies a profile to this very process, then execs the command in place.
// It runs before anything else in its process, single-threaded, so it may fork and unshare.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/exec_error.hpp"
#include "exec/sandbox/command.hpp"
#include "platform/unique_fd.hpp"

// Newer kernels than these headers know a right of ABI 3.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;
using norvo_platform::UniqueFd;

namespace {

struct Failure {
    std::string text;
};

template <class T = void>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> failed(std::string what, int code = errno) {
    return std::unexpected(Failure{fmt::format("{}: {}", what, os_error_text(code))});
}

Step<> write_file(char const* path, std::string const& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return failed(fmt::format("cannot write {}", path));
    }
    return {};
}

// ---- the loopback relay for Network::Localhost ----

void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                open[i] = false;
                fds[i].fd = -1;
                ::shutdown(i == 0 ? b : a, SHUT_WR);
                continue;
            }
            int to = i == 0 ? b : a;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
                if (w <= 0) {
                    return;
                }
                done += w;
            }
        }
    }
}

[[noreturn]] void relay(int channel, std::uint16_t port, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(null, fd);
    }
    // Holding no other descriptor keeps the child's pipes from staying open through us.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != channel) {
            ::close(fd);
        }
    }
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(channel, &msg, 0) <= 0) {
        ::_exit(1);
    }
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        ::_exit(1);
    }
    int listener;
    std::memcpy(&listener, CMSG_DATA(c), sizeof listener);
    ::close(channel);
    std::signal(SIGCHLD, SIG_IGN);  // pumps are reaped by the kernel
    pid_t self = ::getpid();
    for (;;) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            ::_exit(1);
        }
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != self) {
                ::_exit(0);
            }
            ::close(listener);
            int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                pump(conn, out);
            }
            ::_exit(0);
        }
        ::close(conn);
    }
}

// Forks the relay while this process still sees the outside network; returns our end of the
// channel over which the listening socket will be handed to it.
Step<UniqueFd> start_relay(std::uint16_t port) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp) != 0) {
        return failed("cannot start the network relay");
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        return failed("cannot start the network relay");
    }
    if (pid == 0) {
        ::close(sp[0]);
        relay(sp[1], port, parent);
    }
    ::close(sp[1]);
    return UniqueFd(sp[0]);
}

Step<> hand_listener(int channel, std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.get(), 64) != 0) {
        return failed(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = s.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(channel, &msg, 0) != 1) {
        return failed("cannot hand the listener to the network relay");
    }
    return {};
}

Step<> loopback_up() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
        return failed("cannot read the loopback interface");
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
        return failed("cannot bring the loopback interface up");
    }
    return {};
}

// ---- namespaces and mounts ----

Step<> enter_namespaces(bool new_network) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    int flags = CLONE_NEWUSER | CLONE_NEWNS | (new_network ? CLONE_NEWNET : 0);
    if (::unshare(flags) != 0) {
        return failed("cannot enter new namespaces");
    }
    if (auto r = write_file("/proc/self/setgroups", "deny"); !r) {
        return r;
    }
    if (auto r = write_file("/proc/self/uid_map", fmt::format("{} {} 1\n", uid, uid)); !r) {
        return r;
    }
    if (auto r = write_file("/proc/self/gid_map", fmt::format("{} {} 1\n", gid, gid)); !r) {
        return r;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("cannot make the mounts private");
    }
    return {};
}

// Covers a folder with an empty read-only one: the session's runtime folder and the system
// bus's socket folder hold the doors (D-Bus, the user's service manager) through which a
// sandboxed program could have commands started outside the sandbox.
Step<> hide(fs::path const& dir) {
    struct stat st {};

    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    if (::mount("none", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=4k,mode=0555") != 0) {
        return failed(fmt::format("cannot hide {}", dir.native()));
    }
    ::mount(nullptr, dir.c_str(), nullptr,
            MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    return {};
}

// ---- Landlock ----

struct Rights {
    std::uint64_t handled = 0;
    std::uint64_t read =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    std::uint64_t write = 0;
    std::uint64_t file_only =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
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
    }
    r.write = r.handled & ~r.read;
    return r;
}

class Ruleset {
public:
    Ruleset(int fd, Rights rights) : fd_(fd), rights_(rights) {}

    // A path that does not exist grants nothing.
    Step<> allow(fs::path const& path, std::uint64_t access) {
        UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!target) {
            return {};
        }

        struct stat st {};

        if (::fstat(target.get(), &st) != 0) {
            return failed(fmt::format("cannot inspect {}", path.native()));
        }
        if (!S_ISDIR(st.st_mode)) {
            access &= rights_.file_only;
        }
        landlock_path_beneath_attr rule{};
        rule.allowed_access = access & rights_.handled;
        rule.parent_fd = target.get();
        if (rule.allowed_access == 0) {
            return {};
        }
        if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
            0) {
            return failed(fmt::format("cannot open {} in the sandbox", path.native()));
        }
        return {};
    }

    // Reading everywhere but under `deny`: every entry on the way down to a denied folder is
    // granted but the one that leads there, since a grant covers all below it.
    Step<> allow_reading_except(fs::path const& dir, std::vector<fs::path> const& deny) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            return {};
        }
        std::vector<std::string> names;
        while (auto* e = ::readdir(d)) {
            std::string_view n(e->d_name);
            if (n != "." && n != "..") {
                names.emplace_back(n);
            }
        }
        ::closedir(d);
        for (auto const& name : names) {
            auto child = dir / name;
            bool denied = false;
            bool leads_to_denied = false;
            for (auto const& p : deny) {
                denied = denied || starts_with(child, p);
                leads_to_denied = leads_to_denied || (starts_with(p, child) && p != child);
            }
            if (denied) {
                continue;
            }

            struct stat st {};

            if (leads_to_denied && ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                if (auto r = allow_reading_except(child, deny); !r) {
                    return r;
                }
                continue;
            }
            // A link into a denied folder must not open it.
            std::error_code ec;
            auto real = fs::canonical(child, ec);
            bool into_denied = false;
            for (auto const& p : deny) {
                into_denied = into_denied || (!ec && starts_with(real, p));
            }
            if (!into_denied) {
                if (auto r = allow(child, rights_.read); !r) {
                    return r;
                }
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

    Rights const& rights() const { return rights_; }

private:
    UniqueFd fd_;
    Rights rights_;
};

Step<> apply_landlock(Profile const& p, int abi) {
    auto rights = rights_for(abi);
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = rights.handled;
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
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
        if (auto r = rules.allow_reading_except("/", p.deny_read); !r) {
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
    if (auto r =
            rules.allow("/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE);
        !r) {
        return r;
    }
    if (p.replace_file) {
        if (auto r = rules.allow(*p.replace_file, rights.read | rights.write); !r) {
            return r;
        }
    }
    return rules.restrict_self();
}

Step<> confine(Profile const& p) {
    int abi = landlock_abi();
    if (abi < 1) {
        return std::unexpected(Failure{"Landlock is not available on this kernel"});
    }
    UniqueFd channel;
    if (p.network.kind == Network::Kind::Localhost) {
        auto started = start_relay(p.network.port);
        if (!started) {
            return std::unexpected(started.error());
        }
        channel = std::move(*started);
    }
    if (auto r = enter_namespaces(p.network.kind != Network::Kind::Open); !r) {
        return r;
    }
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        if (auto r = hide(runtime); !r) {
            return r;
        }
    }
    if (auto r = hide("/run/dbus"); !r) {
        return r;
    }
    // An X server that admits the user lets any of its clients type into the owner's windows,
    // and Landlock leaves connecting to a socket path open: the X sockets go out of sight too.
    if (auto r = hide("/tmp/.X11-unix"); !r) {
        return r;
    }
    for (auto const& dir : p.hide) {
        if (auto r = hide(dir); !r) {
            return r;
        }
    }
    if (p.network.kind != Network::Kind::Open) {
        if (auto r = loopback_up(); !r) {
            return r;
        }
    }
    if (channel) {
        if (auto r = hand_listener(channel.get(), p.network.port); !r) {
            return r;
        }
        channel.reset();
    }
    return apply_landlock(p, abi);
}

int fail(std::string const& text) {
    std::fprintf(stderr, "norvo: sandbox: %s\n", text.c_str());
    return 125;
}

}  // namespace

int run_helper(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[0], helper_name) != 0 || std::strcmp(argv[2], "--") != 0) {
        return fail("usage: __norvo_sandbox <profile> -- <program> [arguments...]");
    }
    auto profile = from_json(argv[1]);
    if (!profile) {
        return fail("the profile cannot be read: " + profile.error());
    }
    if (auto r = confine(*profile); !r) {
        return fail(r.error().text);
    }
    ::execvp(argv[3], argv + 3);
    return fail(fmt::format("cannot run {}: {}", argv[3], os_error_text(errno)));
}

}  // namespace norvo_exec::sandbox

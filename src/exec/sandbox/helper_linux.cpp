// The sandbox helper: applies a profile to this very process, then execs the command in place.
// It runs before anything else in its process, single-threaded, so it may fork and unshare.
#include <algorithm>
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
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/exec_error.hpp"
#include "exec/sandbox/command.hpp"
#include "exec/sandbox/detail/kept_folder.hpp"
#include "exec/sandbox/detail/landlock.hpp"
#include "exec/sandbox/detail/mounting.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;
using detail::bind;
using detail::failed;
using detail::Failure;
using detail::Grants;
using detail::make_mount_point;
using detail::needs_writing;
using detail::Step;
using norvo_platform::UniqueFd;

namespace {

Step<> write_file(char const* path, std::string const& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return failed(fmt::format("cannot write {}", path));
    }
    return {};
}

// ---- the loopback relay for Network::Localhost ----

// Copies both ways until both sides are done or the sandboxed process (`watched`, a pidfd)
// has ended.
void pump(int a, int b, int watched) {
    char buf[65536];
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {watched, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[2].revents != 0) {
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

// The relay and its pumps end with the sandboxed process, which they watch through a pidfd:
// the parent-death signal alone was seen to leave the relay running once its parent was gone.
[[noreturn]] void relay(int channel, std::uint16_t port, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int watched = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (watched < 0 || ::getppid() != parent) {
        ::_exit(0);
    }
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(null, fd);
    }
    // Holding no other descriptor keeps the child's pipes from staying open through us.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != channel && fd != watched) {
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
        pollfd ready[2] = {{listener, POLLIN, 0}, {watched, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::_exit(1);
        }
        if (ready[1].revents != 0) {
            ::_exit(0);
        }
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
                pump(conn, out, watched);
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
    // A namespace of its own for System V and POSIX message queues, semaphores and shared
    // memory, which are reached by key or name rather than by path.
    int flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | (new_network ? CLONE_NEWNET : 0);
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

// ---- what stays in sight ----

// Covers a folder with an empty read-only one, then binds back what the profile grants below
// it, so that nothing else there, sockets above all, can be reached. The session's runtime
// folder and the system bus's socket folder hold the doors (D-Bus, the user's service manager)
// through which a sandboxed program could have commands started outside the sandbox, and
// Landlock refuses connecting to a socket by its path only from ABI 9 on: hiding the folder in
// the sandbox's own mount namespace closes it on every kernel, and needs no privilege.
// A folder that the profile grants whole stays as it is, unless `always`.
Step<> cover(fs::path const& given, Grants const& grants, bool always = false) {
    struct stat st {};

    if (given.empty() || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    // The granted paths are resolved; so is the folder, which a mount reaches through links.
    std::error_code ec;
    auto const dir = fs::canonical(given, ec);
    if (ec) {
        return {};
    }
    for (auto const& g : grants.granted) {
        if (starts_with(dir, g) && !always) {
            return {};
        }
    }

    // What is granted below, opened before it goes out of sight; the outermost of nested ones.
    struct Kept {
        fs::path path;
        UniqueFd fd;
        bool folder;
    };

    // Not below, or granting the whole folder, which goes all the same.
    auto below = [&](fs::path const& g) { return starts_with(g, dir) && !starts_with(dir, g); };
    std::vector<Kept> kept;
    for (auto const& g : grants.shown) {
        if (!below(g)) {
            continue;
        }
        bool inside_another = false;
        for (auto const& other : grants.shown) {
            inside_another =
                inside_another || (other != g && below(other) && starts_with(g, other));
        }
        bool seen = false;
        for (auto const& k : kept) {
            seen = seen || k.path == g;
        }
        if (inside_another || seen) {
            continue;
        }
        UniqueFd fd(::open(g.c_str(), O_PATH | O_CLOEXEC));

        struct stat gs {};

        if (fd && ::fstat(fd.get(), &gs) == 0) {
            kept.push_back({g, std::move(fd), S_ISDIR(gs.st_mode)});
        }
    }
    if (::mount("none", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64k,mode=0755") != 0) {
        return failed(fmt::format("cannot hide {}", dir.native()));
    }
    for (auto const& k : kept) {
        if (auto r = make_mount_point(dir, k.path, !k.folder); !r) {
            return r;
        }
        if (auto r = bind(k.fd.get(), k.path, !needs_writing(grants, k.path)); !r) {
            return r;
        }
    }
    ::mount(nullptr, dir.c_str(), nullptr,
            MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    return {};
}

// ---- folders where names are made ----

// The folders in which the sandbox may make names: the one of `replace_file`, which an
// atomic replace fills with a sibling temporary file, and the one of each `write` path that
// does not exist yet (a lock, a folder made on first use). Never a denied folder itself or one
// on the way to it (a home would let programs the owner runs later be planted there): a
// missing `write` path there is made now, as a private folder. A folder holding a link that
// is not granted is left out too, since a link cannot be pinned and could be replaced.
bool holds_a_link(fs::path const& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec)) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> folders_made_in(Profile const& p) {
    std::vector<fs::path> candidates;
    if (p.replace_file && p.replace_file->has_parent_path()) {
        candidates.push_back(p.replace_file->parent_path());
    }
    for (auto const& w : p.write) {
        struct stat st {};

        if (::lstat(w.c_str(), &st) == 0 || !w.has_parent_path()) {
            continue;
        }
        auto parent = w.parent_path();
        bool closed = false;
        for (auto const& d : p.deny_read) {
            closed = closed || starts_with(d, parent);
        }
        if (closed) {
            ::mkdir(w.c_str(), 0700);
            continue;
        }
        candidates.push_back(parent);
    }
    std::vector<fs::path> out;
    for (auto const& dir : candidates) {
        struct stat st {};

        bool closed = false;
        for (auto const& d : p.deny_read) {
            closed = closed || starts_with(d, dir);
        }
        bool seen = false;
        for (auto const& o : out) {
            seen = seen || o == dir;
        }
        if (closed || seen || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            holds_a_link(dir)) {
            continue;
        }
        out.push_back(dir);
    }
    return out;
}

// ---- the session ----

// A sandboxed command must not be able to type into a terminal outside (TIOCSTI): it leads a
// session of its own, without a controlling terminal. `command` starts it so; started any
// other way as a group leader, which cannot start a session, it gives its terminal up.
Step<> leave_terminal() {
    if (::getsid(0) == ::getpid()) {
        return {};
    }
    if (::setsid() >= 0) {
        return {};
    }
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty) {
        ::ioctl(tty.get(), TIOCNOTTY);
        tty.reset();
        UniqueFd again(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (again) {
            return std::unexpected(Failure{"cannot leave the controlling terminal"});
        }
    }
    return {};
}

// The text of /proc/self/mountinfo, empty when it cannot be read.
std::string mountinfo() {
    std::string text;
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    char buf[16384];
    for (ssize_t n; fd && (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The profile with the second views of its denied folders denied too: a mount showing a folder
// from inside one of them (a bind mount of a sub-folder of the home, a container's volume) is
// judged as what it shows, unless the profile grants it by that path.
Profile with_mounts_denied(Profile const& p, Grants const& grants) {
    Profile q = p;
    for (auto const& point : detail::mounts_inside(p.deny_read, mountinfo())) {
        bool granted = false;
        for (auto const& g : grants.granted) {
            granted = granted || starts_with(point, g);
        }
        if (!granted) {
            q.deny_read.push_back(point);
        }
    }
    return q;
}

// Folders that hold the sockets of shared services (a terminal multiplexer's, a session
// bus started by hand, other users' runtime folders): hidden where Landlock cannot refuse
// connecting to a socket by its path.
constexpr char const* socket_folders[] = {"/var/tmp", "/run/user", "/run/screen"};

Step<> confine(Profile const& given, std::vector<detail::KeptFolder>& kept) {
    int abi = landlock_abi();
    if (abi < 1) {
        return std::unexpected(Failure{"Landlock is not available on this kernel"});
    }
    if (auto r = leave_terminal(); !r) {
        return r;
    }
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    auto made_in = folders_made_in(given);
    auto grants = detail::grants_of(given, made_in, ec ? fs::path{} : cwd);
    auto const p = with_mounts_denied(given, grants);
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
    // The owner's folders where names are made, opened before anything covers them.
    for (auto const& dir : made_in) {
        auto k = detail::open_kept(dir, p);
        if (!k) {
            return std::unexpected(k.error());
        }
        kept.push_back(std::move(*k));
    }

    // Outermost first: a folder inside one already covered is out of sight with it. /tmp is
    // the sandbox's own, which hides any bus, agent or X socket kept there. The folders of the
    // doors themselves go even when the profile grants them whole: the session's runtime
    // folder, the system bus's, the X servers' sockets (an X server that admits the user lets
    // any client type into the owner's windows) and the folders the profile names to hide.
    struct Covered {
        fs::path dir;
        bool always;
    };

    std::vector<Covered> covered = {{"/tmp", false},
                                    {"/tmp/.X11-unix", true},
                                    {"/run/dbus", true},
                                    {fmt::format("/run/user/{}", ::getuid()), true}};
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        covered.push_back({runtime, true});
    }
    if (abi < detail::resolve_unix_abi) {
        for (char const* dir : socket_folders) {
            covered.push_back({dir, false});
        }
    }
    for (auto const& dir : p.hide) {
        covered.push_back({dir, true});
    }
    // A denied folder too: Landlock refuses reading there, and connecting to a socket by its
    // path only from ABI 9 on (an agent's, a key agent's, a container engine's in the home).
    for (auto const& dir : p.deny_read) {
        if (dir != "/") {
            covered.push_back({dir, true});
        }
    }
    std::stable_sort(covered.begin(), covered.end(), [](auto const& a, auto const& b) {
        return std::distance(a.dir.begin(), a.dir.end()) <
               std::distance(b.dir.begin(), b.dir.end());
    });
    for (auto const& c : covered) {
        if (auto r = cover(c.dir, grants, c.always); !r) {
            return r;
        }
    }
    if (auto r = detail::private_dev(); !r) {
        return r;
    }
    for (auto& k : kept) {
        if (auto r = detail::keep_private(k, p, grants); !r) {
            return r;
        }
    }
    // The working folder as the new mounts show it, if it was inside a covered one.
    if (!ec) {
        if (::chdir(cwd.c_str()) != 0) {
            return failed(fmt::format("cannot enter {}", cwd.native()));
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
    // A private copy outlives the command: this process stays outside the sandbox to copy back
    // what goes back, and the command runs confined in a child.
    if (!kept.empty()) {
        pid_t child = ::fork();
        if (child < 0) {
            return failed("cannot start the command");
        }
        if (child > 0) {
            detail::keep_until_done(kept, child);
        }
        kept.clear();
    }
    return detail::apply_landlock(p, abi, made_in);
}

// Variables that name a socket outside the sandbox, or a server that listens on one: left out
// of the command's environment, so that it is not pointed at the doors the sandbox closes.
constexpr char const* socket_variables[] = {"DBUS_SESSION_BUS_ADDRESS",
                                            "DBUS_SYSTEM_BUS_ADDRESS",
                                            "DBUS_STARTER_ADDRESS",
                                            "AT_SPI_BUS_ADDRESS",
                                            "SSH_AUTH_SOCK",
                                            "SSH_AGENT_PID",
                                            "GPG_AGENT_INFO",
                                            "GNOME_KEYRING_CONTROL",
                                            "DISPLAY",
                                            "XAUTHORITY",
                                            "WAYLAND_DISPLAY",
                                            "PULSE_SERVER",
                                            "DOCKER_HOST",
                                            "CONTAINER_HOST",
                                            "TMUX",
                                            "TMUX_PANE",
                                            "STY",
                                            "SWAYSOCK",
                                            "I3SOCK",
                                            "KITTY_LISTEN_ON",
                                            "NVIM",
                                            "NVIM_LISTEN_ADDRESS"};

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
    std::vector<detail::KeptFolder> kept;
    if (auto r = confine(*profile, kept); !r) {
        return fail(r.error().text);
    }
    for (char const* name : socket_variables) {
        ::unsetenv(name);
    }
    ::execvp(argv[3], argv + 3);
    return fail(fmt::format("cannot run {}: {}", argv[3], os_error_text(errno)));
}

}  // namespace norvo_exec::sandbox

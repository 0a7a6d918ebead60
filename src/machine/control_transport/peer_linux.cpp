/*
 * Works out which process is at the other end of a connected Unix socket and whether it runs a
 * given executable. peer_process gathers the lasting facts at the accept: a token from /proc, a
 * pidfd and the inode of the peer's socket. is_signed_app later checks those facts against the
 * process as it is then, through one open /proc folder. same_user is a separate test on the uid
 * alone. A fact that cannot be read ends in nothing or false, so callers get no partial result.
 */
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/control_transport/peer.hpp"
#include "platform/sys.hpp"
#include "platform/sys_pidfd.hpp"
#include "platform/sys_unix_peer.hpp"

namespace norvo_machine::control_transport {

namespace sys = norvo_platform::sys;

std::optional<Credentials> peer_credentials(int fd) {
    struct ucred cred {};

    socklen_t len = sizeof cred;
    // The kernel writes back the length it filled in; a different length would leave part of the
    // struct at its zero defaults, and uid 0 would read as root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return Credentials{cred.pid, cred.uid};
}

bool same_user(std::optional<Credentials> const& peer, uid_t self) {
    return peer && peer->uid == self;
}

std::optional<std::uint64_t> parse_start_time(std::string_view text) {
    // The command name in parentheses may hold spaces and parentheses: fields count from the
    // last closing one, which is followed by field 3.
    auto close = text.rfind(')');
    // Without a closing parenthesis there is no fixed point to count the fields from.
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = text.substr(close + 1);
    // The command name is field 2, and the counter goes up before it is compared, so the first
    // word after the parenthesis is field 3. In "12 (x) S 1 2", S is 3, 1 is 4 and 2 is 5; the
    // text then ends and the result is nothing.
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') {
            ++i;
        }
        auto end = rest.find(' ', i);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        // Trailing spaces leave i at the end of the text, where no word is left to count.
        if (i == end) {
            break;
        }
        ++field;
        if (field == 22) {
            std::uint64_t v = 0;
            auto word = rest.substr(i, end - i);
            auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
            // The whole word must be digits that fit 64 bits; a number followed by other
            // characters is refused too.
            if (ec != std::errc{} || p != word.data() + word.size()) {
                return std::nullopt;
            }
            return v;
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> start_time_at(int proc_dirfd) {
    auto fd = sys::openat(proc_dirfd, "stat", O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    auto text = sys::read_all(fd->get());
    if (!text) {
        return std::nullopt;
    }
    return parse_start_time(*text);
}

std::optional<PeerToken> token_of(pid_t pid) {
    // SO_PEERCRED reports pid 0 for a peer that our pid namespace cannot see, and no /proc folder
    // belongs to such a number.
    if (pid <= 0) {
        return std::nullopt;
    }
    // An open /proc folder stays bound to its process: if that process ends and the pid is reused,
    // reads through the folder fail instead of describing the newcomer.
    auto dir = sys::open(fmt::format("/proc/{}", pid), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return std::nullopt;
    }
    auto start = start_time_at(dir->get());
    if (!start) {
        return std::nullopt;
    }
    return PeerToken{pid, *start};
}

std::optional<PeerProcess> peer_process(int fd, Credentials const& cred) {
    // This lookup goes by number, so it may describe a later process that took over the pid.
    // is_signed_app notices, as a pidfd from the socket still names the process that connected.
    auto token = token_of(cred.pid);
    if (!token) {
        return std::nullopt;
    }
    auto pidfd = sys::peer_pidfd(fd);
    // Only an unknown socket option leads to the fallback; after any other error pidfd stays empty
    // and the result is nothing.
    if (!pidfd && pidfd.error().code == ENOPROTOOPT) {
        // Before SO_PEERPIDFD: by pid, which the holding check below still ties to this
        // connection.
        pidfd = sys::pidfd_open(cred.pid);
    }
    if (!pidfd) {
        return std::nullopt;
    }
    auto socket = sys::unix_peer_inode(fd);
    if (!socket) {
        return std::nullopt;
    }
    // Copies of a PeerProcess share this one descriptor through the shared pointer.
    return PeerProcess{*token, std::make_shared<norvo_platform::UniqueFd const>(std::move(*pidfd)),
                       *socket};
}

namespace {

// The "flags:" line of one /proc/<pid>/fdinfo text, in octal.
std::optional<unsigned> fdinfo_flags(std::string_view text) {
    constexpr std::string_view key = "flags:";
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        auto line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
                line.remove_prefix(1);
            }
            unsigned v = 0;
            // The base is passed explicitly because from_chars gives a leading 0 no meaning. On
            // x86-64, "flags:\t02000002" yields octal 2000002, which contains O_CLOEXEC (octal
            // 2000000).
            auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v, 8);
            if (ec != std::errc{} || p != line.data() + line.size()) {
                return std::nullopt;
            }
            return v;
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Whether the process of the /proc folder `proc_dirfd` holds the socket `inode`, and only
// through close-on-exec descriptors: a descriptor kept across an exec cannot be one.
bool holds_only_close_on_exec(int proc_dirfd, ino_t inode) {
    auto fds = sys::openat(proc_dirfd, "fd", O_RDONLY | O_DIRECTORY);
    auto infos = sys::openat(proc_dirfd, "fdinfo", O_RDONLY | O_DIRECTORY);
    if (!fds || !infos) {
        return false;
    }
    // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it, so the
    // handle must give it up afterwards; on failure the handle still owns it.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fds->get()));
    if (!dir) {
        return false;
    }
    (void)fds->release();
    auto const wanted = fmt::format("socket:[{}]", inode);
    bool held = false;
    while (auto* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char buf[64];
        auto n = ::readlinkat(::dirfd(dir.get()), entry->d_name, buf, sizeof buf);
        // readlinkat adds no terminating zero, so the text is bounded by n. The wanted name has at
        // most 29 characters (8, up to 20 digits, 1), so a target cut off at 64 bytes cannot equal
        // it.
        if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != wanted) {
            continue;
        }
        auto info = sys::openat(infos->get(), entry->d_name, O_RDONLY);
        // A matching descriptor whose flags are unknown may be one that survives an exec, so it
        // counts against the process rather than being skipped.
        if (!info) {
            return false;
        }
        auto text = sys::read_all(info->get());
        if (!text) {
            return false;
        }
        auto flags = fdinfo_flags(*text);
        if (!flags || (*flags & O_CLOEXEC) == 0) {
            return false;
        }
        held = true;
    }
    // Stays false when no descriptor matched, as after the process closed its end.
    return held;
}

}  // namespace

bool is_signed_app(PeerProcess const& peer, std::optional<std::filesystem::path> const& app) {
    auto const& token = peer.token;
    if (!app || token.pid <= 0 || !peer.pidfd || peer.socket == 0) {
        return false;
    }
    auto dir = sys::open(fmt::format("/proc/{}", token.pid), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return false;
    }
    // The pidfd names the connecting process alone: while it is alive, its pid is nobody
    // else's, so the folder opened above is its own. Every fact comes through that folder.
    auto alive = [&] { return sys::pidfd_send_signal(peer.pidfd->get(), 0) == 0; };
    // Signal 0 delivers nothing and only tests that the process can be signalled.
    if (!alive()) {
        return false;
    }
    auto start = start_time_at(dir->get());
    if (!start || *start != token.start_time) {
        return false;
    }
    char buf[PATH_MAX];
    auto n = ::readlinkat(dir->get(), "exe", buf, sizeof buf);
    // A full buffer may hold a cut-off path, which must not be compared as if it were whole.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return false;
    }
    // Compared as plain text: the kernel reports a resolved path, so an app path that goes through
    // a symbolic link does not match, nor does an executable deleted since, whose link ends in "
    // (deleted)".
    if (std::string_view(buf, static_cast<std::size_t>(n)) != app->native()) {
        return false;
    }
    // Asked again after the last read, so that the facts above belong to a process that had not
    // gone in the meantime.
    return holds_only_close_on_exec(dir->get(), peer.socket) && alive();
}

// Only formats text and calls no macOS interface, so it can be built and tested on Linux as well.
std::string signed_app_requirement(std::string_view bundle_id, std::string_view team_id) {
    return fmt::format(
        "identifier \"{}\" and anchor apple generic and certificate leaf[subject.OU] = \"{}\"",
        bundle_id, team_id);
}

}  // namespace norvo_machine::control_transport

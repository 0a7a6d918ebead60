#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/control_transport/peer.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control_transport {

namespace sys = norvo_platform::sys;

std::optional<Credentials> peer_credentials(int fd) {
    struct ucred cred {};

    socklen_t len = sizeof cred;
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
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = text.substr(close + 1);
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
        if (i == end) {
            break;
        }
        ++field;
        if (field == 22) {
            std::uint64_t v = 0;
            auto word = rest.substr(i, end - i);
            auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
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
    if (pid <= 0) {
        return std::nullopt;
    }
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

bool is_signed_app(PeerToken const& token, std::optional<std::filesystem::path> const& app) {
    if (!app || token.pid <= 0) {
        return false;
    }
    auto dir = sys::open(fmt::format("/proc/{}", token.pid), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return false;
    }
    // Both facts come through the one descriptor, so they describe the same process even if
    // the pid is reused meanwhile.
    auto start = start_time_at(dir->get());
    if (!start || *start != token.start_time) {
        return false;
    }
    char buf[PATH_MAX];
    auto n = ::readlinkat(dir->get(), "exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return false;
    }
    return std::string_view(buf, static_cast<std::size_t>(n)) == app->native();
}

std::string signed_app_requirement(std::string_view bundle_id, std::string_view team_id) {
    return fmt::format(
        "identifier \"{}\" and anchor apple generic and certificate leaf[subject.OU] = \"{}\"",
        bundle_id, team_id);
}

}  // namespace norvo_machine::control_transport

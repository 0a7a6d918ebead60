#include "e2e/support/private_world.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace norvo_e2e {

namespace {

std::string failed(std::string_view step) {
    return fmt::format("{}: {}", step, std::strerror(errno));
}

std::expected<void, std::string> loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(failed("socket for loopback"));
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    auto const error = ok ? std::string() : failed("bring loopback up");
    ::close(fd);
    if (!ok) {
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

bool is_root() { return ::geteuid() == 0; }

std::optional<std::string> no_private_mounts() {
    struct statx sx {};

    if (::statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0 ||
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        return std::nullopt;  // a kernel that does not say: the namespace's own step tells
    }
    if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return std::nullopt;
    }
    return "the journey needs a private mount namespace, and / is not a mount point here (a "
           "chroot, or a container whose root is a plain folder), so its mounts cannot be "
           "made private";
}

std::expected<void, std::string> enter_private_network(std::vector<std::string> const& names) {
    static bool entered = false;
    if (entered) {
        return {};
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return std::unexpected(failed("unshare a network and mount namespace"));
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::unexpected(failed("make the mounts private"));
    }
    if (auto up = loopback_up(); !up) {
        return up;
    }
    char pattern[] = "/tmp/norvo-e2e-hosts-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) {
        return std::unexpected(failed("make the hosts file"));
    }
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    for (auto const& name : names) {
        text += fmt::format("127.0.0.1 {}\n", name);
    }
    bool const written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written) {
        return std::unexpected(failed("write the hosts file"));
    }
    auto covered = cover_file(pattern, "/etc/hosts");
    // The mount holds the file; its name is not needed any more.
    ::unlink(pattern);
    if (!covered) {
        return covered;
    }
    entered = true;
    return {};
}

std::expected<void, std::string> cover_file(std::filesystem::path const& fake,
                                            std::filesystem::path const& target) {
    // A cover an earlier test of this process laid names a file gone with its folder.
    static std::set<std::filesystem::path> covered;
    if (covered.contains(target) && ::umount2(target.c_str(), MNT_DETACH) != 0) {
        return std::unexpected(failed(fmt::format("take the cover off {}", target.string())));
    }
    covered.erase(target);
    if (::mount(fake.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::unexpected(
            failed(fmt::format("bind {} over {}", fake.string(), target.string())));
    }
    covered.insert(target);
    return {};
}

std::expected<void, std::string> stand_in_logind(uid_t uid) {
    std::error_code ec;
    bool const has_folder = std::filesystem::is_directory("/run/systemd", ec);
    char const* const over = has_folder ? "/run/systemd" : "/run";
    if (::mount("tmpfs", over, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return std::unexpected(failed(fmt::format("lay a tmpfs over {}", over)));
    }
    std::string const session = logind_session;
    std::vector<std::pair<std::string, std::string>> const files{
        {"seats/seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n"},
        {fmt::format("users/{}", uid), fmt::format("NAME=owner\nSTATE=active\nDISPLAY={}\n"
                                                   "SESSIONS={}\nSEATS=seat0\n",
                                                   session, session)},
        {"sessions/" + session,
         fmt::format("UID={}\nUSER=owner\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\n"
                     "TYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=2\n",
                     uid)},
    };
    std::filesystem::path const root = "/run/systemd";
    for (auto const& [name, text] : files) {
        auto const path = root / name;
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path);
        out << text;
        out.close();
        if (!out) {
            return std::unexpected(failed(fmt::format("write {}", path.string())));
        }
        ::chmod(path.c_str(), 0644);
    }
    return {};
}

}  // namespace norvo_e2e

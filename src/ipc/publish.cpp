#include "ipc/publish.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "ipc/local.hpp"
#include "ipc/socket_path.hpp"

namespace norvo_ipc::local {

namespace sys = norvo_platform::sys;
using norvo_platform::UniqueFd;

sys::Result<void> PublishSteps::chmod(std::filesystem::path const& path, mode_t mode) {
    // A link planted at the temporary name is refused, and what it names keeps its mode.
    return sys::chmod_no_follow(path, mode);
}

sys::Result<void> PublishSteps::rename(std::filesystem::path const& from,
                                       std::filesystem::path const& to) {
    return sys::rename(from, to);
}

namespace {

IoError invalid_input(std::string text) {
    return IoError{IoErrorKind::invalid_input, std::move(text)};
}

// Makes the socket's folder private. The folder is opened without following a final link, so
// the mode lands on the folder itself and never on what a link points at.
IoResult<void> make_private_folder(std::filesystem::path const& dir) {
    if (auto made = sys::mkdir_all(dir, 0777); !made) {
        return std::unexpected(IoError::from_sys(made.error()));
    }
    auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        auto st = sys::lstat(dir);
        if (st && S_ISLNK(st->st_mode)) {
            return std::unexpected(invalid_input(fmt::format(
                "the socket folder {} is a symbolic link: use the real folder", dir.string())));
        }
        return std::unexpected(IoError::from_sys(fd.error()));
    }
    if (auto mode = sys::fchmod(fd->get(), 0700); !mode) {
        return std::unexpected(IoError::from_sys(mode.error()));
    }
    return {};
}

// Whether a program answers at `path`. The connection is made without blocking: a full
// backlog (EAGAIN) still means that someone listens.
bool someone_listens(std::filesystem::path const& path) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!fd) {
        return false;
    }
    auto connected = sys::connect_unix(fd->get(), path.native());
    return connected || connected.error().code == EAGAIN;
}

}  // namespace

IoResult<UniqueFd> publish(std::filesystem::path const& path) {
    PublishSteps steps;
    return publish(path, steps);
}

IoResult<UniqueFd> publish(std::filesystem::path const& path, PublishSteps& steps) {
    if (auto ok = check_socket_path(path); !ok) {
        return std::unexpected(ok.error());
    }
    auto dir = path.parent_path();
    if (dir.empty() || dir == path.root_path()) {
        return std::unexpected(invalid_input("the socket has no folder"));
    }
    if (auto ok = make_private_folder(dir); !ok) {
        return std::unexpected(ok.error());
    }
    if (sys::stat(path) && someone_listens(path)) {
        return std::unexpected(IoError{
            IoErrorKind::os, fmt::format("another program already listens on {}", path.string()),
            EADDRINUSE});
    }
    auto temp = dir / temp_name();
    (void)sys::unlink(temp);
    if (auto ok = check_socket_path(temp); !ok) {
        return std::unexpected(ok.error());
    }
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) {
        return std::unexpected(IoError::from_sys(fd.error()));
    }
    if (auto ok = sys::bind_unix(fd->get(), temp.native()); !ok) {
        return std::unexpected(IoError::from_sys(ok.error()));
    }
    if (auto ok = sys::listen(fd->get(), SOMAXCONN); !ok) {
        (void)sys::unlink(temp);
        return std::unexpected(IoError::from_sys(ok.error()));
    }
    auto placed = steps.chmod(temp, 0600);
    if (placed) {
        placed = steps.rename(temp, path);
    }
    if (!placed) {
        (void)sys::unlink(temp);
        return std::unexpected(IoError::from_sys(placed.error()));
    }
    return std::move(*fd);
}

}  // namespace norvo_ipc::local

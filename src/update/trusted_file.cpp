#include "update/trusted_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

#include "update/digest.hpp"

namespace norvo_update {

UpdateResult<std::string> read_descriptor(int fd, std::filesystem::path const& path,
                                          FileSystem const& fs) {
    std::string text;
    std::vector<std::byte> buf(piece_bytes);
    for (;;) {
        auto n = fs.read(fd, buf);
        if (!n) {
            return std::unexpected(io_error(path, n.error()));
        }
        if (*n == 0) {
            return text;
        }
        text.append(reinterpret_cast<char const*>(buf.data()), *n);
    }
}

UpdateResult<FileSystem::Fd> open_trusted_file(std::string_view name,
                                               std::filesystem::path const& path, TrustedMode,
                                               FileSystem const& fs) {
    auto fd = fs.open_read(path, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(io_error(path, fd.error()));
    }
    auto st = fs.fstat(fd->get());
    if (!st) {
        return std::unexpected(io_error(path, st.error()));
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is not a regular file: {}", name, path.string())));
    }
    if ((st->st_mode & 022) != 0) {
        return std::unexpected(
            UpdateError::helper(fmt::format("{} is writable by group or others", name)));
    }
    uid_t const me = ::geteuid();
    auto changeable = [&](std::filesystem::path const& what) {
        return std::unexpected(UpdateError::helper(
            fmt::format("{} can be changed by another user: {}", name, what.string())));
    };
    if (st->st_uid != me && st->st_uid != 0) {
        return changeable(path);
    }
    if (me == 0) {
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (ec) {
            return std::unexpected(UpdateError::io(path, ec.value()));
        }
        for (auto folder = real.parent_path();; folder = folder.parent_path()) {
            auto fst = fs.stat(folder);
            if (!fst) {
                return std::unexpected(io_error(folder, fst.error()));
            }
            bool shared_write = (fst->st_mode & 022) != 0 && (fst->st_mode & S_ISVTX) == 0;
            if (fst->st_uid != 0 || shared_write) {
                return changeable(folder);
            }
            if (folder == folder.root_path()) {
                break;
            }
        }
    }
    return std::move(*fd);
}

UpdateResult<std::string> read_trusted_file(std::string_view name,
                                            std::filesystem::path const& path, TrustedMode mode,
                                            FileSystem const& fs) {
    auto fd = NORVO_TRY(open_trusted_file(name, path, mode, fs));
    return read_descriptor(fd.get(), path, fs);
}

}  // namespace norvo_update

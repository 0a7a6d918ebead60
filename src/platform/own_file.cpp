#include "platform/own_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/sys.hpp"
#include "platform/sys_names.hpp"

namespace norvo_platform {

std::string_view refusal_text(FileRefusal refusal) {
    switch (refusal) {
        case FileRefusal::not_regular:
            return "is not a regular file";
        case FileRefusal::more_than_one_link:
            return "has more than one link";
        case FileRefusal::other_owner:
            return "is owned by another user";
    }
    return "is refused";
}

int refusal_errno(FileRefusal refusal) {
    switch (refusal) {
        case FileRefusal::not_regular:
            return EINVAL;
        case FileRefusal::more_than_one_link:
            return EMLINK;
        case FileRefusal::other_owner:
            return EPERM;
    }
    return EINVAL;
}

std::optional<FileRefusal> refuse_own_file(struct stat const& st,
                                           std::filesystem::path const& path) {
    if (!S_ISREG(st.st_mode)) {
        return FileRefusal::not_regular;
    }
    if (st.st_nlink != 1) {
        return FileRefusal::more_than_one_link;
    }
    if (st.st_uid == sys::geteuid()) {
        return std::nullopt;
    }
    auto folder = path.parent_path();
    auto folder_st = sys::stat(folder.empty() ? std::filesystem::path(".") : folder);
    if (folder_st && folder_st->st_uid == st.st_uid) {
        return std::nullopt;
    }
    return FileRefusal::other_owner;
}

std::string ReadError::message() const {
    if (not_regular()) {
        return fmt::format("{}: is not a regular file", path.string());
    }
    if (code == ELOOP) {
        return fmt::format("{}: is a symbolic link, which is not followed here", path.string());
    }
    return fmt::format("{}: {}", path.string(), os_error_text(code));
}

std::expected<std::optional<OpenedFile>, ReadError> open_regular_file(
    std::filesystem::path const& path, AtLink at_link) {
    int const flags = O_RDONLY | O_NONBLOCK | (at_link == AtLink::refuse ? O_NOFOLLOW : 0);
    auto fd = sys::open(path, flags);
    if (!fd) {
        if (fd.error().code == ENOENT) {
            return std::optional<OpenedFile>{};
        }
        return std::unexpected(ReadError{path, fd.error().code});
    }
    auto st = sys::fstat(fd->get());
    if (!st) {
        return std::unexpected(ReadError{path, st.error().code});
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(ReadError{path, 0});
    }
    return std::optional<OpenedFile>(OpenedFile{std::move(*fd), *st});
}

std::expected<std::optional<std::string>, ReadError> read_regular_file(
    std::filesystem::path const& path, AtLink at_link) {
    auto opened = open_regular_file(path, at_link);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    if (!*opened) {
        return std::optional<std::string>{};
    }
    auto bytes = sys::read_all((*opened)->fd.get());
    if (!bytes) {
        return std::unexpected(ReadError{path, bytes.error().code});
    }
    return std::optional<std::string>(std::move(*bytes));
}

std::string unreadable_remedy(std::filesystem::path const& path) {
    auto st = sys::lstat(path);
    if (st && st->st_uid != sys::geteuid()) {
        return fmt::format("it belongs to user id {}; make it yours with `sudo chown {} {}`",
                           st->st_uid, sys::geteuid(), path.string());
    }
    return fmt::format("make it yours and run `chmod 600 {}`", path.string());
}

sys::Result<void> give_to_folder_owner(int fd, std::filesystem::path const& folder) {
    if (sys::geteuid() != 0) {
        return {};
    }
    auto st = sys::fstat(fd);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (st->st_uid != 0) {
        return {};
    }
    auto owner = sys::stat(folder.empty() ? std::filesystem::path(".") : folder);
    if (!owner) {
        return std::unexpected(owner.error());
    }
    if (owner->st_uid == 0) {
        return {};
    }
    return sys::fchown(fd, owner->st_uid, owner->st_gid);
}

}  // namespace norvo_platform

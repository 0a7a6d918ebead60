#include "platform/own_file.hpp"

#include <cerrno>

#include "platform/sys.hpp"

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

}  // namespace norvo_platform

#include "updater/root_guard.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "update/trusted_file.hpp"

namespace norvo_updater {

namespace sys = norvo_platform::sys;

namespace {

std::unexpected<std::string> changeable(std::string_view name, std::filesystem::path const& what) {
    return std::unexpected(
        fmt::format("{} can be changed by another user: {}", name, display(what)));
}

}  // namespace

Outcome RootGuard::folders_above(std::string_view name, std::filesystem::path const& path) const {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}: {}", name, display(path), ec.message()));
    }
    return chain(name, real.parent_path());
}

Outcome RootGuard::chain(std::string_view name, std::filesystem::path const& start) const {
    for (auto folder = start; !folder.empty(); folder = folder.parent_path()) {
        auto st = sys::stat(folder);
        if (!st) {
            return std::unexpected(fmt::format("{}: {}", name, st.error().message()));
        }
        bool const shared_write = (st->st_mode & 022) != 0 && (st->st_mode & S_ISVTX) == 0;
        if (st->st_uid != 0 || shared_write) {
            return changeable(name, folder);
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return {};
}

Outcome RootGuard::folder(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    auto st = sys::lstat(path);
    if (!st) {
        return std::unexpected(fmt::format("{}: {}", name, st.error().message()));
    }
    if (S_ISLNK(st->st_mode)) {
        return std::unexpected(fmt::format("{} is a symbolic link: {}", name, display(path)));
    }
    if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(fmt::format("{} is not a folder: {}", name, display(path)));
    }
    if (st->st_uid != 0 || (st->st_mode & 022) != 0) {
        return changeable(name, path);
    }
    return folders_above(name, path);
}

Outcome RootGuard::file(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    // The library's trusted open: no link at the end, a regular file, root's, not writable by
    // group or others, in root's folders.
    auto fd = norvo_update::open_trusted_file(name, path,
                                              norvo_update::TrustedMode::not_writable_by_others);
    if (!fd) {
        return std::unexpected(fd.error().message());
    }
    return {};
}

Outcome RootGuard::present(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().code == ENOENT) {
            // Nothing yet: whoever may create it must be root.
            std::error_code ec;
            auto above = std::filesystem::weakly_canonical(path, ec).parent_path();
            while (!above.empty() && !sys::stat(above) && above != above.root_path()) {
                above = above.parent_path();
            }
            return chain(name, above);
        }
        return std::unexpected(fmt::format("{}: {}", name, st.error().message()));
    }
    if (S_ISDIR(st->st_mode)) {
        return folder(name, path);
    }
    return file(name, path);
}

Outcome RootGuard::request_paths(std::filesystem::path const& request_file,
                                 norvo_update::helper::HelperRequest const& request,
                                 norvo_update::UpdateJournal const& journal) const {
    if (!as_root_) {
        return {};
    }
    if (auto ok = folder("helper request directory", request_file.parent_path()); !ok) {
        return ok;
    }
    if (auto ok = file("helper request file", request_file); !ok) {
        return ok;
    }
    if (auto ok = file("update journal", request.journal_path); !ok) {
        return ok;
    }
    std::vector<std::pair<char const*, std::filesystem::path>> paths;
    paths.emplace_back("live program", request.expected_program);
    paths.emplace_back("activation backup", request.backup_path);
    for (auto const& [name, p] :
         {std::pair{"live program", journal.live_path},
          std::pair{"staged artifact", journal.staging_path},
          std::pair{"activation backup", journal.backup_path},
          std::pair{"generation", journal.generation_path},
          std::pair{"active generation pointer", journal.active_pointer_path}}) {
        if (p) {
            paths.emplace_back(name, *p);
        }
    }
    if (request.generation) {
        paths.emplace_back("generation", request.generation->generation_path);
        paths.emplace_back("active generation pointer", request.generation->active_pointer_path);
    }
    for (auto const& [name, p] : paths) {
        if (auto ok = present(name, p); !ok) {
            return ok;
        }
    }
    return {};
}

}  // namespace norvo_updater

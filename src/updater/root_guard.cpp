#include "updater/root_guard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/sys.hpp"
#include "update/root_walk.hpp"
#include "update/trusted_file.hpp"

namespace norvo_updater {

namespace sys = norvo_platform::sys;

namespace {

std::unexpected<std::string> changeable(std::string_view name, std::filesystem::path const& what) {
    return std::unexpected(
        fmt::format("{} can be changed by another user: {}", name, display(what)));
}

// The library's texts, without its "helper request: " prefix for its own refusals.
std::unexpected<std::string> said(norvo_update::UpdateError const& e) {
    return std::unexpected(e.kind == norvo_update::UpdateError::Kind::Helper ? e.text
                                                                             : e.message());
}

}  // namespace

Outcome RootGuard::folder(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    auto walked = norvo_update::walk_from_root(name, path);
    if (!walked) {
        return said(walked.error());
    }
    return folder_rule(name, path, walked->st);
}

Outcome RootGuard::folder_rule(std::string_view name, std::filesystem::path const& path,
                               struct stat const& st) const {
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(fmt::format("{} is a symbolic link: {}", name, display(path)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("{} is not a folder: {}", name, display(path)));
    }
    if (norvo_update::changeable_by_others(st, false)) {
        return changeable(name, path);
    }
    return {};
}

Outcome RootGuard::tree(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    if (auto ok = norvo_update::check_trusted_tree(name, path); !ok) {
        return said(ok.error());
    }
    return {};
}

Outcome RootGuard::file(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    // The library's trusted open: the path walked from `/`, a regular file at its end, root's,
    // not writable by group or others.
    auto fd = norvo_update::open_trusted_file(name, path,
                                              norvo_update::TrustedMode::not_writable_by_others);
    if (!fd) {
        return said(fd.error());
    }
    return {};
}

Outcome RootGuard::present(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    auto walked = norvo_update::walk_existing(name, path);
    if (!walked) {
        return said(walked.error());
    }
    if (!walked->missing.empty()) {
        // Nothing yet: whoever may create it must be root alone.
        return folder_rule(name, walked->reached.real, walked->reached.st);
    }
    if (S_ISDIR(walked->reached.st.st_mode)) {
        return folder_rule(name, path, walked->reached.st);
    }
    return file(name, path);
}

Outcome RootGuard::created(std::string_view name, std::filesystem::path const& path) const {
    if (!as_root_) {
        return {};
    }
    if (!path.is_absolute() || path.filename().empty()) {
        return std::unexpected(
            fmt::format("{} is not an absolute file path: {}", name, display(path)));
    }
    // The folders still missing are made by root inside the nearest one that exists, which
    // only root may add names to.
    auto walked = norvo_update::walk_existing(name, path.parent_path());
    if (!walked) {
        return said(walked.error());
    }
    auto const& reached = walked->reached;
    if (auto ok = folder_rule(name, walked->missing.empty() ? path.parent_path() : reached.real,
                              reached.st);
        !ok) {
        return ok;
    }
    if (!walked->missing.empty()) {
        return {};
    }
    if (auto there = sys::openat(reached.fd.get(), path.filename(), O_PATH | O_NOFOLLOW);
        there || there.error().code != ENOENT) {
        return file(name, path);
    }
    return {};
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
    // A generation is a folder root runs a program from: everything inside it counts.
    std::vector<std::pair<char const*, std::filesystem::path>> trees;
    if (request.generation || journal.generation_path) {
        if (journal.staging_path) {
            trees.emplace_back("staged artifact", *journal.staging_path);
        }
        if (journal.generation_path) {
            trees.emplace_back("generation", *journal.generation_path);
        }
        if (request.generation) {
            trees.emplace_back("generation", request.generation->generation_path);
        }
    }
    for (auto const& [name, p] : trees) {
        if (auto st = sys::lstat(p); st && S_ISDIR(st->st_mode)) {
            if (auto ok = tree(name, p); !ok) {
                return ok;
            }
        }
    }
    return created("update/reconcile lock", request.reconcile_lock_path);
}

}  // namespace norvo_updater

#pragma once

#include <filesystem>
#include <string_view>
#include <sys/stat.h>

#include "update/helper_documents.hpp"
#include "update/journal.hpp"
#include "updater/files.hpp"

namespace norvo_updater {

/// Run as root, the updater touches only what root alone can change: every file or folder it
/// reads, runs or renames must be root's and not writable by group or others, and its path as
/// named must walk from `/` through folders of root's (writable by others only when sticky)
/// and links of root's only (see norvo_update::walk_from_root), with no link at its end.
/// Without root every check passes: an ordinary user's updater can only do what that user
/// could.
class RootGuard {
public:
    explicit RootGuard(bool as_root) : as_root_(as_root) {}

    bool active() const { return as_root_; }

    /// A folder the updater creates or renames files in; sticky does not excuse it.
    Outcome folder(std::string_view name, std::filesystem::path const& path) const;
    /// A regular file.
    Outcome file(std::string_view name, std::filesystem::path const& path) const;
    /// Whatever stands at the path, a file or a folder; nothing there passes.
    Outcome present(std::string_view name, std::filesystem::path const& path) const;
    /// A folder and everything inside it, as the library's `check_trusted_tree` says.
    Outcome tree(std::string_view name, std::filesystem::path const& path) const;
    /// A file the updater creates if missing: the folder it goes in (or, while that is
    /// missing, the nearest folder above that exists) must be root's alone, sticky excusing
    /// nothing, and the file, when there, too.
    Outcome created(std::string_view name, std::filesystem::path const& path) const;

    /// The request's folder and file, the journal it names, the files that journal records
    /// (a staged or installed generation with everything inside it) and the update lock.
    /// `request_file` is where the request lies now (published or claimed).
    Outcome request_paths(std::filesystem::path const& request_file,
                          norvo_update::helper::HelperRequest const& request,
                          norvo_update::UpdateJournal const& journal) const;

private:
    // A folder's own rule, on what a walk found at `path`: no link, a folder, root's alone.
    Outcome folder_rule(std::string_view name, std::filesystem::path const& path,
                        struct stat const& st) const;

    bool as_root_;
};

}  // namespace norvo_updater

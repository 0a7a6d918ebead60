#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/unique_fd.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// Where a walk ended: the entry itself (an O_PATH descriptor, never followed at the end), the
/// folder that holds it, and the entry's real place.
struct Walked {
    norvo_platform::UniqueFd fd{};
    norvo_platform::UniqueFd folder{};  // the folder holding `name`
    std::string name{};                 // the entry's name in `folder`; "/" for the root

    struct stat st {};

    std::filesystem::path real{};
};

/// A walk that stopped at the deepest entry that exists: `reached` is a folder, and `missing`
/// the names still to be made inside it, in order (empty when the whole path exists).
struct WalkedExisting {
    Walked reached{};
    std::vector<std::string> missing{};
};

/// The owner rule for root: `st` is root's and not writable by group or others; a folder that
/// only others may add names to is excused when sticky and `sticky_excuses`.
bool changeable_by_others(struct stat const& st, bool sticky_excuses);

/// Opens the absolute `path` from `/` one name at a time on descriptors (O_PATH|O_NOFOLLOW),
/// never through the path again. As root, every folder passed through must meet the owner rule
/// (sticky excused), and a link along the way is followed only when root owns it (the folder
/// holding it was proven before); its text is walked the same way, absolute texts from `/`. A
/// link at the end is not followed. Without root the same walk runs without the owner rule.
/// Fails with `Helper` "{name} can be changed by another user: {real path}", "{name} is not an
/// absolute path: {path}", or `Io` at the path (a missing entry, a link loop, ...).
UpdateResult<Walked> walk_from_root(std::string_view name, std::filesystem::path const& path);

/// The same walk, stopping without failure where the first name is missing.
UpdateResult<WalkedExisting> walk_existing(std::string_view name,
                                           std::filesystem::path const& path);

/// A folder open on a descriptor the caller keeps, and where it is.
struct OpenFolder {
    int fd = -1;
    std::filesystem::path path{};
};

/// Opens `relative` inside the folder `chain.front()` one name at a time, starting in
/// `chain.back()` (the folders below the first, in order), and following links whose text
/// stays inside the first: an absolute text or a ".." above it fails with "{name} holds a link
/// that leads out of it: {link}", a link to nothing with "{name} holds a link that leads
/// nowhere: {link}", and as root a link another user owns or a folder passed through that
/// fails the owner rule (sticky excusing nothing) with "{name} can be changed by another user:
/// {entry}". A link at the end is followed.
UpdateResult<Walked> walk_beneath(std::string_view name, std::vector<OpenFolder> const& chain,
                                  std::filesystem::path const& relative);

}  // namespace norvo_update

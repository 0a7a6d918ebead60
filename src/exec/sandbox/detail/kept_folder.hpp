#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "exec/sandbox/detail/mounting.hpp"
#include "exec/sandbox/detail/step.hpp"
#include "exec/sandbox/profile.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_exec::sandbox::detail {

/// A folder where the sandbox makes names, run on a private copy: the sandbox sees an empty
/// folder of its own with what the profile grants there bound in, may make any name in it, and
/// only the names the profile lists go back to the owner's folder: the replaced file and the
/// `write` paths that did not exist yet. Every other name it makes (settings, hooks,
/// instructions that the owner's next run would obey) is gone with the sandbox.
struct KeptFolder {
    std::filesystem::path dir;
    norvo_platform::UniqueFd real;    // the owner's folder, opened before it went out of sight
    norvo_platform::UniqueFd mine;    // the private copy
    std::vector<std::string> listed;  // missing `write` names, copied back at the end
    std::optional<std::string> replaced{};    // the name of `replace_file` when it lies here
    std::optional<std::string> replaced_was;  // what the owner's file held when last copied
    mode_t replaced_mode = 0600;
};

/// Opens `dir` and notes what goes back from it; call before anything covers the folder.
Step<KeptFolder> open_kept(std::filesystem::path const& dir, Profile const& p);

/// Covers the folder with its private copy: the granted paths below bound in (writable where
/// written), every other entry there before bound read-only, or, inside a denied folder, covered
/// so that it can be neither read nor replaced; the replaced file copied in.
Step<> keep_private(KeptFolder& k, Profile const& p, Grants const& grants);

/// The part of the helper that stays outside the sandbox while `child` runs in it: copies the
/// replaced file back each time it is written or renamed into place, and once the child has
/// ended the listed names, then ends as the child ended. Its own standard input and output are
/// let go so that the child's end is seen at once.
[[noreturn]] void keep_until_done(std::vector<KeptFolder>& kept, pid_t child);

}  // namespace norvo_exec::sandbox::detail

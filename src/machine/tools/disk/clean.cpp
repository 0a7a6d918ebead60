/*
 * Removes picked old files and left-over worktrees, target by target, and adds up what was freed.
 * `clean` takes the process-wide lock and gathers the running programs and open files; `clean_in`
 * then leaves blocked targets alone and sends the others through `clean_files` and, where they
 * have worktrees, `clean_worktrees`, with one `Walk` shared by all. Time passes between the walk
 * and a removal, so `remove_one` finds each file again through open folders and compares it with
 * what the walk recorded. A file that fails a check is counted as skipped and the run goes on.
 */
#include "machine/tools/disk/clean.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/toolbox/path.hpp"
#include "machine/tools/disk/detail/walker.hpp"
#include "machine/tools/disk/usage.hpp"
#include "machine/tools/fs/dir_fd.hpp"
#include "machine/tools/fs/fs.hpp"
#include "observe/log.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_machine::tools::disk::clean {

namespace stdfs = std::filesystem;
namespace tfs = norvo_machine::tools::fs;
using norvo_platform::UniqueFd;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::disk::DiskClass;
using norvo_tools::disk::DiskCleaned;
using norvo_tools::disk::DiskCleanOut;

std::mutex CLEANING;

namespace {

constexpr std::string_view target = "norvo_machine::tools::disk";

/// An item path as the clean met it.
struct Root {
    // Device, inode and mount are recorded before the walk, and `reach` compares them with the
    // folder it opens later. `folder` is false for a symbolic link too, since the status comes
    // from `lstat`.
    stdfs::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool folder = false;
    std::optional<std::uint64_t> mount{};  // none where the kernel does not tell it
};

/// Whether the folder `dir`, or its entry `name`, lies in the root's mount: a bind mount of
/// a folder elsewhere on the same file system has the same device but a mount of its own.
bool in_root_mount(Root const& root, int dir, char const* name = "") {
    // With no mount known for the root, the device comparisons made by the callers decide alone.
    // If the root's mount is known but the entry's is not, the comparison below fails and the
    // entry is refused.
    if (!root.mount) {
        return true;
    }
    int const flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    return detail::walker::mount_at(dir, name, flags) == root.mount;
}

/// The folder holding a picked file, reached from the item path one name at a time without
/// following a link, and the file's name in it.
struct Reached {
    UniqueFd folder;
    std::string name;
};

std::optional<Reached> reach(Root const& root, std::string_view file) {
    if (!root.folder) {
        // The item is the file itself: its own folder, as the walk resolved it.
        int const raw = ::open(root.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Here the picked path must be the item path itself. No `UniqueFd` owns the descriptor
        // yet, so it is closed by hand on a mismatch.
        if (raw < 0 || file != root.path.native()) {
            if (raw >= 0) {
                ::close(raw);
            }
            return std::nullopt;
        }
        return Reached{UniqueFd{raw}, root.path.filename().native()};
    }
    int const raw = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        return std::nullopt;
    }
    UniqueFd dir{raw};

    struct stat st {};

    // `O_NOFOLLOW` guards only the last name of the path, so the opened folder is also compared
    // with the recorded one. Another folder now standing at the same path has a different inode
    // and is refused.
    if (::fstat(dir.get(), &st) != 0 || st.st_dev != root.dev || st.st_ino != root.ino ||
        !in_root_mount(root, dir.get())) {
        return std::nullopt;
    }
    std::string_view rest = file;
    if (!rest.starts_with(root.path.native())) {
        return std::nullopt;
    }
    rest.remove_prefix(root.path.native().size());
    // For root `/h/x` and file `/h/x/a/b` the rest is `/a/b`. The empty piece before the first
    // slash is dropped, leaving `a` and `b`; the loop below opens `a`, and `b` is returned as the
    // file's name.
    std::vector<std::string> names;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto name = rest.substr(0, slash);
        if (!name.empty()) {
            // A `..` could lead out of the root, so such a path is refused rather than resolved.
            if (name == "." || name == "..") {
                return std::nullopt;
            }
            names.emplace_back(name);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (names.empty()) {
        return std::nullopt;
    }
    // Stops before the last name, which is the file. Each folder is opened relative to the one
    // before it, so renaming a parent meanwhile cannot redirect the descent.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = tfs::open_at(dir.get(), names[i], O_RDONLY | O_DIRECTORY);
        if (!next || !in_root_mount(root, next->get())) {
            return std::nullopt;
        }
        dir = std::move(*next);
    }
    return Reached{std::move(dir), names.back()};
}

/// The canonical path of the entry `name` of the open folder `dir`.
std::optional<std::string> canonical_in(int dir, std::string const& name) {
    // The link under `/proc/self/fd` leads to where the open folder is now. The name is appended
    // without being resolved.
    auto folder = tools::canonical(stdfs::path(fmt::format("/proc/self/fd/{}", dir)));
    if (!folder) {
        return std::nullopt;
    }
    return (*folder / name).native();
}

/// Makes the owner's read-only folder `dir` writable for its owner, as a module cache's own
/// clean does: such a cache keeps every extracted module in read-only folders, whose files
/// could otherwise never be removed.
bool writable_for_owner(int dir) {
    struct stat st {};

    // A folder that is already writable also gives false: the failed removal then had another
    // cause, and a second try would not help.
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0) {
        return false;
    }
    // The mask drops the file type and keeps the permission and special bits, so a folder of mode
    // 0555 becomes 0755.
    return ::fchmod(dir, (st.st_mode & 07777) | S_IWUSR) == 0;
}

/// Checks one picked file again and removes it; the bytes it freed, none when it was skipped.
/// A file with another name left frees nothing; a dry run counts what the walk counted.
std::optional<std::uint64_t> remove_one(Fact const& fact, Root const& root, CleanItem const& item,
                                        std::uint64_t floor, Surroundings const& around,
                                        Options const& options, Context const& cx) {
    std::string const path = fact.path();
    // The hook runs before the checks, so they see any change it makes to the file.
    if (around.before_removal) {
        around.before_removal(path);
    }
    auto reached = reach(root, path);
    if (!reached) {
        return std::nullopt;
    }
    auto status = tfs::stat_at(reached->folder.get(), reached->name, false);
    // Device and inode must be those the walk recorded; a different file put under the same name
    // normally has another inode and is skipped.
    if (!status || !S_ISREG(status->st_mode) || status->st_dev != root.dev ||
        status->st_dev != fact.dev || status->st_ino != fact.ino ||
        !in_root_mount(root, reached->folder.get(), reached->name.c_str())) {
        return std::nullopt;
    }
    auto const now = around.wall_now();
    auto const now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A file written since the walk has a newer time and may no longer reach the age floor. A time
    // in the future is refused before any age is computed.
    if (status->st_mtim.tv_sec > now_secs || age_of(status->st_mtim, now) < floor) {
        return std::nullopt;
    }
    auto canonical = canonical_in(reached->folder.get(), reached->name);
    if (!canonical) {
        return std::nullopt;
    }
    if (cx.open_files && !cx.open_files->empty() && cx.open_files->contains(*canonical)) {
        return std::nullopt;
    }
    // A dry run stops only after all the checks above, so files that fail them are skipped there
    // as well.
    if (options.dry_run) {
        return fact.bytes;
    }
    // Read before the removal, while the count still includes this name. With a link count of 2
    // the data stays under the other name, so 0 is reported.
    std::uint64_t const freed = status->st_nlink == 1 ? bytes_on_disk(*status) : 0;
    if (item.disk_class == DiskClass::feature) {
        // A failed move to the trash is a skip; it never falls back to deleting the file.
        if (!tfs::trash_at(around.trash, reached->folder.get(), reached->name, path)) {
            return std::nullopt;
        }
        return freed;
    }
    auto removed = tfs::unlink_at(reached->folder.get(), reached->name, false);
    bool const rebuilt =
        item.disk_class == DiskClass::cache || item.disk_class == DiskClass::regenerable;
    // Removing a name needs write permission on its folder, not on the file. The mode is changed
    // only after a first failure and only for classes that can be rebuilt; it stays changed, so
    // later files in that folder need no second try.
    if (!removed && rebuilt && writable_for_owner(reached->folder.get())) {
        removed = tfs::unlink_at(reached->folder.get(), reached->name, false);
    }
    if (!removed) {
        return std::nullopt;
    }
    return freed;
}

void clean_files(Chosen const& chosen, Walk& walk, Surroundings const& around,
                 Options const& options, Context const& cx, DiskCleaned& row) {
    for (auto const& item : chosen.items) {
        // Uses the same override of days as `pick` below, so the second age check follows the
        // caller's choice too.
        auto const floor = min_age(item, options.older_than_days);
        for (auto const& path : item.resolve(around.system, around.home, around.lookup)) {
            struct stat st {};

            // An item path that does not exist is passed over without counting as skipped.
            if (::lstat(path.c_str(), &st) != 0) {
                continue;
            }
            // Recorded before the walk, so a folder exchanged during or after it no longer matches
            // in `reach`.
            Root const root{path, st.st_dev, st.st_ino, S_ISDIR(st.st_mode),
                            detail::walker::mount_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW)};
            auto facts = walk.item(path, item);
            if (!facts) {
                continue;
            }
            for (auto const* fact : pick(item, *facts, options.older_than_days)) {
                auto const freed = remove_one(*fact, root, item, floor, around, options, cx);
                // None means skipped, while 0 is a success: a removed file with another hard link
                // still counts in `files`.
                if (!freed) {
                    ++row.skipped;
                    continue;
                }
                ++row.files;
                row.freed_bytes += *freed;
            }
        }
    }
}

void clean_worktrees(Chosen const& chosen, Walk const& walk, Surroundings const& around,
                     Options const& options, Context const& cx, DiskCleaned& row) {
    // Holds pointers into `cx` and the clock of `around`, so it must not outlive this call.
    worktrees::Context wcx;
    wcx.git = cx.seen.git;
    wcx.open_files = &cx.open_files;
    wcx.working_folders = &cx.seen.working_folders;
    wcx.now = around.wall_now();
    // Counted from the start of the shared walk, so time spent on files and earlier targets uses
    // up the worktrees' time as well.
    wcx.deadline = walk.started() + around.worktree_time;
    wcx.steady = &around.clock();
    wcx.git_limit = around.git_limit;
    auto const found =
        worktrees::find(*chosen.worktrees, around.system, around.home, around.lookup,
                        worktree_days(*chosen.worktrees, options.older_than_days), wcx);
    for (auto const& w : found) {
        // A worktree with a reason to stay adds to neither the files nor the skipped count.
        if (w.keep) {
            continue;
        }
        if (!options.dry_run) {
            if (around.before_removal) {
                around.before_removal(w.path);
            }
            // Git does the removal, and without `--force` it refuses a worktree with modified or
            // untracked files. Such a refusal becomes a skip.
            auto removed =
                worktrees::run(*wcx.git, w.repo, {"worktree", "remove", tools::path_text(w.path)},
                               around.git_limit);
            if (!removed) {
                ++row.skipped;
                continue;
            }
            (void)worktrees::run(*wcx.git, w.repo, {"worktree", "prune"}, around.git_limit);
        }
        // The figures come from the search, so a dry run and a real one add the same amounts for a
        // worktree.
        row.files += w.files;
        row.freed_bytes += w.bytes;
    }
}

}  // namespace

DiskCleanOut clean_in(std::span<Chosen const> targets, Surroundings const& around, Options options,
                      Context const& cx) {
    Clock const& steady = around.clock();
    // One walk serves all targets, so they share its budget.
    Walk walk(steady, around.wall_now(), around.budget);
    DiskCleanOut out;
    out.dry_run = options.dry_run;
    std::uint64_t files = 0;
    std::uint64_t skipped = 0;
    for (auto const& chosen : targets) {
        DiskCleaned row;
        row.target = chosen.name();
        if (!cx.running.empty()) {
            // The first running program in table order gives the reason, such as "cargo is
            // running", and nothing of the target is touched.
            for (auto program : chosen.programs) {
                if (cx.running.contains(std::string(program))) {
                    row.left = fmt::format("{} is running", program);
                    break;
                }
            }
        }
        // None means that no list of open files was obtained, and then every target is left alone.
        // An empty set is different: it lets the clean go on.
        if (!row.left && !cx.open_files) {
            row.left = "open files could not be checked";
        }
        if (!row.left) {
            clean_files(chosen, walk, around, options, cx, row);
            if (chosen.worktrees) {
                clean_worktrees(chosen, walk, around, options, cx, row);
            }
        }
        out.freed_bytes += row.freed_bytes;
        files += row.files;
        skipped += row.skipped;
        out.targets.push_back(std::move(row));
    }
    out.truncated = walk.truncated();
    // The value is held at 0 or above before the cast, since a negative one would turn into a huge
    // unsigned number.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady.now() - walk.started())
                  .count();
    NORVO_INFO(target, "disk cleaned", {"targets", static_cast<std::uint64_t>(out.targets.size())},
               {"freed", out.freed_bytes}, {"files", files}, {"skipped", skipped},
               {"dry_run", out.dry_run}, {"truncated", out.truncated},
               {"ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)});
    return out;
}

std::expected<DiskCleanOut, ToolError> clean(std::span<Chosen const> targets,
                                             Surroundings const& around, Options options) {
    // Does not wait: a second call is refused before any probe runs. The lock is held until this
    // function returns, so it covers the removals too.
    std::unique_lock lock(CLEANING, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::unexpected(ToolError{ErrorCode::busy, "a disk clean is already running here"});
    }
    Context cx;
    cx.seen = Seen::now(targets, around.probes, around.git_candidates);
    bool const seen_taken = std::any_of(targets.begin(), targets.end(),
                                        [](Chosen const& c) { return c.is_worktrees(); });
    // With a worktree target the open files come from the snapshot, so files and worktrees are
    // judged by the same set. Otherwise the probe is asked, and without a probe the value stays
    // none.
    if (seen_taken) {
        cx.open_files = cx.seen.open_files;
    } else if (around.probes.open_files) {
        cx.open_files = around.probes.open_files();
    }
    // Without this probe the set stays empty, and no target is left for a running program.
    if (around.probes.running) {
        cx.running = around.probes.running();
    }
    return clean_in(targets, around, options, cx);
}

}  // namespace norvo_machine::tools::disk::clean

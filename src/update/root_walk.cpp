/*
 * Resolves a path one name at a time, holding a descriptor for each folder it stands in and
 * following links itself instead of leaving them to the kernel. The entry points set up a stack of
 * levels, either from "/" or from folders the caller has open, and WalkStep::run consumes the
 * names against it. As root, it refuses to pass through folders or follow links that another user
 * could change. The last entry is not judged: its stat data goes back to the caller with its
 * descriptor and its folder's.
 */
#include "update/root_walk.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>

#include "platform/sys.hpp"

namespace norvo_update {

namespace {

namespace sys = norvo_platform::sys;
using norvo_platform::UniqueFd;

// As many links as the kernel follows in one lookup.
constexpr int walk_link_limit = 40;

std::unexpected<UpdateError> walk_changeable(std::string_view name,
                                             std::filesystem::path const& what) {
    return std::unexpected(UpdateError::helper(
        fmt::format("{} can be changed by another user: {}", name, what.string())));
}

std::unexpected<UpdateError> walk_io(std::filesystem::path const& path, int code) {
    return std::unexpected(UpdateError::io(path, code));
}

// Drops the leading "/" and keeps ".." and the empty name that a trailing slash leaves:
// "/usr/lib/" gives "usr", "lib" and "". Nothing is simplified here, because ".." after a link
// depends on where the link leads.
std::deque<std::string> walk_names(std::filesystem::path const& p) {
    std::deque<std::string> out;
    for (auto const& part : p.relative_path()) {
        out.push_back(part.string());
    }
    return out;
}

sys::Result<std::string> walk_link_text(int folder, std::string const& name) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlinkat(folder, name.c_str(), buf, sizeof buf);
    if (n < 0) {
        return sys::Error::failure("readlinkat", errno, name);
    }
    // readlinkat cuts a long target without an error, so a full buffer may hold just part of it
    // and counts as too long.
    if (static_cast<std::size_t>(n) >= sizeof buf) {
        return sys::Error::failure("readlinkat", ENAMETOOLONG, name);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// One folder the walk stands in: its descriptor (owned, or the caller's) and its real place.
struct WalkLevel {
    UniqueFd owned{};
    // The descriptor to use in either case; owned is filled for levels the walk opened itself and
    // keeps its default for the caller's.
    int fd = -1;
    std::filesystem::path real{};
};

// From root, ".." at the top stays there and an absolute link restarts at "/"; beneath, both are
// errors, since they would leave the caller's folders.
enum class WalkFrom { root, beneath };

struct WalkStep {
    std::string_view name;
    WalkFrom from;
    bool follow_last;
    bool stop_at_missing;
    // The owner and mode checks run just for an effective user of root.
    bool as_root = ::geteuid() == 0;

    // Needs at least one entry before run(), which reads the last one; ".." never removes the
    // first.
    std::vector<WalkLevel> levels{};
    std::optional<std::filesystem::path> link{};  // the link being followed, for the messages
    int links = 0;

    std::unexpected<UpdateError> leads(std::string_view where,
                                       std::filesystem::path const& at) const {
        return std::unexpected(UpdateError::helper(fmt::format(
            "{} holds a link that leads {}: {}", name, where, link.value_or(at).string())));
    }

    UpdateResult<Walked> reached(WalkLevel const& holder, std::string entry, UniqueFd fd,
                                 struct stat const& st) const {
        // The result needs a folder descriptor of its own, because the level's is closed with the
        // walk or belongs to the caller.
        auto folder = sys::openat(holder.fd, ".", O_PATH | O_DIRECTORY);
        if (!folder) {
            return walk_io(holder.real, folder.error().code);
        }
        auto real = entry == "/" ? holder.real : holder.real / entry;
        return Walked{.fd = std::move(fd),
                      .folder = std::move(*folder),
                      .name = std::move(entry),
                      .st = st,
                      .real = std::move(real)};
    }

    // The folder the walk stands in, as the entry reached.
    UpdateResult<Walked> standing() const {
        auto const& here = levels.back();
        auto self = sys::openat(here.fd, ".", O_PATH | O_DIRECTORY);
        if (!self) {
            return walk_io(here.real, self.error().code);
        }
        auto st = sys::fstat(self->get());
        if (!st) {
            return walk_io(here.real, st.error().code);
        }
        // With one level left there is no folder above to report, so the folder stands as its own
        // holder under the name "/".
        auto const& above = levels.size() > 1 ? levels[levels.size() - 2] : here;
        auto holder = sys::openat(above.fd, ".", O_PATH | O_DIRECTORY);
        if (!holder) {
            return walk_io(above.real, holder.error().code);
        }
        return Walked{.fd = std::move(*self),
                      .folder = std::move(*holder),
                      .name = levels.size() > 1 ? here.real.filename().string() : "/",
                      .st = *st,
                      .real = here.real};
    }

    // Walks the names from the last level; on a missing name with `stop_at_missing`, `missing`
    // gets the rest and the deepest folder is returned.
    UpdateResult<Walked> run(std::deque<std::string> names, std::vector<std::string>* missing) {
        while (!names.empty()) {
            auto const n = std::move(names.front());
            names.pop_front();
            if (n.empty() || n == ".") {
                continue;
            }
            if (n == "..") {
                // Goes back to the level already held instead of opening "..", so the walk returns
                // to the folder it came through even if the tree has been moved meanwhile.
                if (levels.size() > 1) {
                    levels.pop_back();
                } else if (from == WalkFrom::beneath) {
                    return leads("out of it", levels.back().real);
                }
                continue;
            }
            auto const& here = levels.back();
            auto const entry = here.real / n;
            // O_NOFOLLOW with O_PATH opens a link itself. The checks below use fstat on this
            // descriptor, so they describe the very entry that is held, even if the name is
            // replaced in between.
            auto held = sys::openat(here.fd, n, O_PATH | O_NOFOLLOW);
            if (!held) {
                int const code = held.error().code;
                if (code == ENOENT && from == WalkFrom::beneath && link) {
                    return leads("nowhere", entry);
                }
                // For "/opt/a/b" with just "/opt" present, missing becomes "a", "b" and the result
                // is "/opt".
                if (code == ENOENT && stop_at_missing && missing != nullptr) {
                    missing->push_back(n);
                    for (auto& rest : names) {
                        // There is no folder to step out of below a missing name, so ".." is
                        // refused rather than cancelled against it.
                        if (rest == "..") {
                            return walk_io(entry, ENOENT);
                        }
                        if (!rest.empty() && rest != ".") {
                            missing->push_back(std::move(rest));
                        }
                    }
                    return standing();
                }
                return walk_io(entry, code);
            }
            auto st = sys::fstat(held->get());
            if (!st) {
                return walk_io(entry, st.error().code);
            }
            // A trailing slash leaves an empty name behind, so in "/a/b/" the name b is not last:
            // it is followed if a link, must be a folder and gets the owner and mode check.
            bool const last = names.empty();
            if (S_ISLNK(st->st_mode) && (!last || follow_last)) {
                // A link's own mode means nothing; whoever owns it may point it anywhere.
                if (as_root && st->st_uid != 0) {
                    return walk_changeable(name, entry);
                }
                // Counts over the whole walk, so links that point at each other end with ELOOP at
                // the 41st.
                if (++links > walk_link_limit) {
                    return walk_io(entry, ELOOP);
                }
                auto text = walk_link_text(here.fd, n);
                if (!text) {
                    return walk_io(entry, text.error().code);
                }
                std::filesystem::path const target(*text);
                if (target.is_absolute()) {
                    if (from == WalkFrom::beneath) {
                        // Set before the error is built, so that the message names this link and
                        // not one followed earlier.
                        link = entry;
                        return leads("out of it", entry);
                    }
                    // Keeps just "/" and closes the rest. The reference here may dangle from now
                    // on, which is why the link text was read first and entry is a copy.
                    levels.resize(1);
                }
                link = entry;
                auto more = walk_names(target);
                // The target's names go before those still waiting: in "/a/l/c" with l leading to
                // "x/y", the walk goes on from "/a" with x, y, c.
                names.insert(names.begin(), more.begin(), more.end());
                continue;
            }
            if (last) {
                return reached(here, n, std::move(*held), *st);
            }
            if (!S_ISDIR(st->st_mode)) {
                return walk_io(entry, ENOTDIR);
            }
            // A root-owned folder of mode 1777 passes in a walk from "/" but is refused beneath
            // the caller's folders.
            if (as_root && changeable_by_others(*st, from == WalkFrom::root)) {
                return walk_changeable(name, entry);
            }
            // Read before the move below empties held.
            int const fd = held->get();
            levels.push_back(WalkLevel{.owned = std::move(*held), .fd = fd, .real = entry});
        }
        // The path named the folder the walk stands in.
        return standing();
    }
};

UpdateResult<Walked> walk_root(std::string_view name, std::filesystem::path const& path,
                               std::vector<std::string>* missing) {
    if (!path.is_absolute()) {
        return std::unexpected(UpdateError::helper(
            fmt::format("{} is not an absolute path: {}", name, path.string())));
    }
    WalkStep step{.name = name,
                  .from = WalkFrom::root,
                  .follow_last = false,
                  .stop_at_missing = missing != nullptr};
    auto root = sys::open("/", O_PATH | O_DIRECTORY);
    if (!root) {
        return walk_io("/", root.error().code);
    }
    auto st = sys::fstat(root->get());
    if (!st) {
        return walk_io("/", st.error().code);
    }
    // run() judges the folders it enters, not the one it starts in, so "/" is checked here.
    if (step.as_root && changeable_by_others(*st, true)) {
        return walk_changeable(name, "/");
    }
    int const fd = root->get();
    step.levels.push_back(WalkLevel{.owned = std::move(*root), .fd = fd, .real = "/"});
    return step.run(walk_names(path), missing);
}

}  // namespace

// Any owner but root counts as able to change the entry, whatever the mode. For root's own, 0755
// gives false and 0775 true; 1777 gives false if sticky_excuses is set, as the sticky bit keeps
// users from renaming or deleting others' entries.
bool changeable_by_others(struct stat const& st, bool sticky_excuses) {
    bool const shared_write =
        (st.st_mode & 022) != 0 && !(sticky_excuses && (st.st_mode & S_ISVTX) != 0);
    return st.st_uid != 0 || shared_write;
}

UpdateResult<Walked> walk_from_root(std::string_view name, std::filesystem::path const& path) {
    return walk_root(name, path, nullptr);
}

UpdateResult<WalkedExisting> walk_existing(std::string_view name,
                                           std::filesystem::path const& path) {
    WalkedExisting out;
    // missing stays empty when the whole path exists.
    out.reached = NORVO_TRY(walk_root(name, path, &out.missing));
    return out;
}

UpdateResult<Walked> walk_beneath(std::string_view name, std::vector<OpenFolder> const& chain,
                                  std::filesystem::path const& relative) {
    WalkStep step{
        .name = name, .from = WalkFrom::beneath, .follow_last = true, .stop_at_missing = false};
    // The chain must run from the outermost folder to the innermost, since ".." steps back along
    // it: with "/x" and "/x/b", "../c" reaches "/x/c". The descriptors are borrowed and must stay
    // open during the call.
    for (auto const& f : chain) {
        step.levels.push_back(WalkLevel{.fd = f.fd, .real = f.path});
    }
    // walk_names would drop the leading "/" and look up an absolute path beneath the chain, so it
    // is refused first.
    if (step.levels.empty() || relative.is_absolute()) {
        return step.leads("out of it", relative);
    }
    return step.run(walk_names(relative), nullptr);
}

}  // namespace norvo_update

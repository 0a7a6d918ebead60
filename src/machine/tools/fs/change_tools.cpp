/*
 * Writes, edits and deletes files for tool calls. The coroutines at the end check the path against
 * the upload protection and the write floor, then pass a blocking body to the toolbox's executor
 * for the disk work. Writes and edits meet in `write_atomic`, which fills a temporary file beside
 * the target and renames it into place. A delete either unlinks for good or goes through
 * `trash_at`, which records the origin before it moves the entry. The bodies change entries by
 * name under an open folder descriptor and turn errno values into tool errors.
 */
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/std_base64.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/tools/fs/dir_fd.hpp"
#include "machine/tools/fs/fs.hpp"
#include "machine/tools/fs/text.hpp"

namespace norvo_machine::tools::fs {

using norvo_tools::ErrorCode;
namespace stdfs = std::filesystem;

namespace {

// Applies to the decoded bytes of a write and to the result of an edit.
constexpr std::uint64_t write_limit = 8'388'608;
// Applies to the file an edit reads. A replacement may make it grow past this, up to
// `write_limit`.
constexpr std::uint64_t edit_limit = 4'194'304;

// `why` continues the sentence after the path. It serves for a file that changed as well as for
// one that is missing though a digest was given.
ToolError digest_refusal(stdfs::path const& path, std::string_view why) {
    return ToolError{ErrorCode::failed,
                     fmt::format("{} {}; expect_sha256 does not match, nothing written; read it "
                                 "again",
                                 tools::path_text(path), why)};
}

// `entry` names the place of the floor that covers the path, so the caller learns which rule
// stopped it.
ToolError floor_refusal(stdfs::path const& path, std::string_view entry) {
    return ToolError{ErrorCode::denied,
                     fmt::format("{} is on this machine's write floor ({}): no grant or setting "
                                 "lets a tool change it",
                                 tools::path_text(path), entry)};
}

std::string random_hex12() {
    unsigned char bytes[6];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            // A signal may interrupt the call, and a call may give fewer bytes than asked; the
            // loop goes on from `got`.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first, then low: 0x3f becomes "3f", so six bytes make twelve digits.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

/// Opens (creating with `mkdirs`) the folders of an absolute path from "/", never following a
/// link; returns the deepest folder's descriptor.
Sys<UniqueFd> open_folder(stdfs::path const& folder, bool create) {
    auto parts = tools::components(folder.native());
    // `O_PATH` is enough to walk through a folder and does not need the right to list it.
    auto root = walk_open("/", O_PATH | O_DIRECTORY);
    if (!root) {
        return root;
    }
    UniqueFd cur = std::move(*root);
    // Starts at 1 because the root is already open.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string name(parts[i]);
        auto next = open_at(cur.get(), name, O_PATH | O_DIRECTORY);
        if (!next && next.error() == ENOENT && create) {
            auto made = mkdir_at(cur.get(), name, 0777);
            // `EEXIST` means that someone else made the folder between the open and the mkdir,
            // which is as good; the open below then takes it.
            if (!made && made.error() != EEXIST) {
                return std::unexpected(made.error());
            }
            next = open_at(cur.get(), name, O_PATH | O_DIRECTORY);
        }
        if (!next) {
            int err = next.error();
            // A link opened as a folder without following reports `ENOTDIR`, the same as a plain
            // file. The stat tells the two apart, and a link becomes `ELOOP`.
            if (err == ENOTDIR) {
                if (auto st = stat_at(cur.get(), name, false); st && S_ISLNK(st->st_mode)) {
                    err = ELOOP;
                }
            }
            return std::unexpected(err);
        }
        // The next step is taken from this descriptor, so a folder renamed above it during the
        // walk does not change where the walk goes.
        cur = std::move(*next);
    }
    return cur;
}

/// Streams the SHA-256 of an open file.
Sys<std::string> hash_fd(int fd) {
    // Freed by hand on each way out, so a new early return needs its own `EVP_MD_CTX_free`.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string buf(65536, '\0');
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            // A non-blocking descriptor with nothing to read ends the loop here, and the digest
            // covers what was read so far.
            if (err == EAGAIN) {
                break;
            }
            EVP_MD_CTX_free(ctx);
            return std::unexpected(err);
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    // SHA-256 gives 32 bytes, so the text has 64 lower-case digits.
    for (unsigned i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". `edit_body` replaces with the
// same stepping and sizes its result from this count, so the two must agree. `needle` must not be
// empty, or the search would never advance; `fs_edit` refuses that beforehand.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

/// Percent-encodes a path for a `.trashinfo` line: unreserved characters and "/" stay.
std::string percent_encode(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Works byte by byte: a space becomes %20 and a two-byte character two groups, such as
            // %C3%A9. The unsigned loop variable keeps bytes above 127 from turning negative.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

/// Removes everything inside the open folder `dir`, walking descriptors and following no link.
/// Two descriptors at most are open however deep the tree: the walk climbs back through ".."
/// and checks that it reached the folder it came from.
Sys<void> remove_inside(int dir) {
    // One folder on the way down. Device and inode identify it when the walk climbs back, and
    // `next` is the index of the first name not yet taken. The names are listed once, on entry, so
    // anything added later is not seen and makes the folder's own removal fail.
    struct Level {
        dev_t device;
        ino_t inode;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    auto level_of = [](int fd) -> Sys<Level> {
        auto st = stat_fd(fd);
        if (!st) {
            return std::unexpected(st.error());
        }
        auto names = list_names(fd);
        if (!names) {
            return std::unexpected(names.error());
        }
        return Level{st->st_dev, st->st_ino, std::move(*names)};
    };
    // A fresh descriptor has its own read position, so the listing leaves the caller's `dir` as it
    // was.
    UniqueFd here = NORVO_TRY(open_at(dir, ".", O_RDONLY | O_DIRECTORY));
    std::vector<Level> levels;
    levels.push_back(NORVO_TRY(level_of(here.get())));
    while (true) {
        // `here` and `levels.back()` name the same folder at the top of each round. For a/b with
        // one file in b, the levels grow to a, b; the file goes, the walk climbs to a, and b is
        // removed from there.
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            // The starting folder is emptied but not removed; that is left to the caller.
            if (levels.empty()) {
                return {};
            }
            UniqueFd up = NORVO_TRY(open_at(here.get(), "..", O_RDONLY | O_DIRECTORY));
            auto st = NORVO_TRY(stat_fd(up.get()));
            // If the child was moved elsewhere, ".." leads to another folder, and going on would
            // delete names in the wrong place.
            if (st.st_dev != levels.back().device || st.st_ino != levels.back().inode) {
                return std::unexpected(ESTALE);  // the folder was moved away meanwhile
            }
            here = std::move(up);
            // `next` moved on when the child was entered, so the child just emptied is one before
            // it.
            auto const& done = levels.back().names[levels.back().next - 1];
            if (auto r = unlink_at(here.get(), done, true); !r && r.error() != ENOENT) {
                return r;
            }
            continue;
        }
        // This refers into `levels`, whose elements may move in the `push_back` below, so `name`
        // must not be used after that.
        std::string const& name = level.names[level.next++];
        auto st = stat_at(here.get(), name, false);
        if (!st) {
            // Someone else removed the entry after the listing, which is the result wanted anyway.
            if (st.error() == ENOENT) {
                continue;
            }
            return std::unexpected(st.error());
        }
        // The stat does not follow links, so a link to a folder lands here and only the link is
        // removed.
        if (!S_ISDIR(st->st_mode)) {
            if (auto r = unlink_at(here.get(), name, false); !r && r.error() != ENOENT) {
                return r;
            }
            continue;
        }
        UniqueFd sub = NORVO_TRY(open_at(here.get(), name, O_RDONLY | O_DIRECTORY));
        // Listed before `here` changes hands, so an error leaves the walk without a half-entered
        // folder.
        Level below = NORVO_TRY(level_of(sub.get()));
        here = std::move(sub);
        levels.push_back(std::move(below));
    }
}

}  // namespace

// Gives the path to write and whether something was there already. `write_body` relies on the flag
// to choose between replacing and creating.
Result<std::pair<stdfs::path, bool>> write_target(Toolbox const& toolbox, std::string_view path,
                                                  bool mkdirs) {
    stdfs::path target;
    bool existed = true;
    if (auto r = toolbox.resolve(path)) {
        target = std::move(*r);
    } else if (r.error().code == ErrorCode::not_found) {
        // Only a missing file takes this way; any other refusal from `resolve` goes back to the
        // caller as it is.
        target = NORVO_TRY(toolbox.locate(path, mkdirs));
        existed = false;
    } else {
        return std::unexpected(std::move(r).error());
    }
    // Both checks look at the path after resolution, and `write_floor` also gets the text the
    // caller typed.
    NORVO_TRY(upload_call::protect_upload_path(target));
    if (auto entry = toolbox.write_floor(target, path)) {
        return std::unexpected(floor_refusal(target, *entry));
    }
    return std::pair{std::move(target), existed};
}

// Readers of `name` see either the old content or the new, never a part. `dir` must be a
// descriptor opened for reading, and `shown` serves only for messages. `fault` may be empty;
// otherwise it is asked before each named step, and a value other than 0 is treated as that step's
// errno.
Result<void> write_atomic(int dir, std::string const& name, std::string_view bytes,
                          stdfs::path const& shown, FaultHook const& fault) {
    auto step = [&](std::string_view what) { return fault ? fault(what) : 0; };
    // Links are not followed: owner and mode come from the entry that the rename will replace.
    auto old = stat_at(dir, name, false);
    bool const replacing = old.has_value();
    // In the same folder as the target, because a rename cannot cross file systems. The random
    // part and `O_EXCL` keep two writers from sharing one temporary file.
    std::string const temp = fmt::format(".{}.norvo-{}.tmp", name, random_hex12());
    int err = step("open");
    // A replacement starts out private until the old mode is copied onto it; a new file gets the
    // usual 0666 less the umask.
    Sys<UniqueFd> fd =
        err != 0 ? Sys<UniqueFd>(std::unexpected(err))
                 : open_at(dir, temp, O_WRONLY | O_CREAT | O_EXCL, replacing ? 0600 : 0666);
    if (!fd) {
        return std::unexpected(tools::io_err(shown, fd.error()));
    }
    // For errors before the rename: closes and removes the temporary file, leaving the target as
    // it was.
    auto fail = [&](int e) -> Result<void> {
        fd->reset();
        (void)unlink_at(dir, temp, false);
        return std::unexpected(tools::io_err(shown, e));
    };
    if (replacing) {
        auto mine = stat_fd(fd->get());
        if (!mine) {
            return fail(mine.error());
        }
        // Changing the owner may need privileges, so it is tried only when owner or group really
        // differ.
        if (mine->st_uid != old->st_uid || mine->st_gid != old->st_gid) {
            if ((err = step("chown")) != 0) {
                return fail(err);
            }
            if (auto r = chown_fd(fd->get(), old->st_uid, old->st_gid); !r) {
                return fail(r.error());
            }
        }
        // Comes after the chown, which may clear the set-user-ID and set-group-ID bits that the
        // old mode carries.
        if ((err = step("chmod")) != 0) {
            return fail(err);
        }
        if (auto r = chmod_fd(fd->get(), old->st_mode & 07777); !r) {
            return fail(r.error());
        }
    }
    if ((err = step("write")) != 0) {
        return fail(err);
    }
    if (auto r = write_all(fd->get(), bytes); !r) {
        return fail(r.error());
    }
    if ((err = step("fsync")) != 0) {
        return fail(err);
    }
    // The data must reach the disk before the name does; otherwise a crash could leave the name on
    // an empty or partial file.
    if (auto r = sync_fd(fd->get()); !r) {
        return fail(r.error());
    }
    if ((err = step("rename")) != 0) {
        return fail(err);
    }
    // The last argument lets the rename replace an existing entry; `trash_at` passes true there to
    // forbid it.
    if (auto r = rename_at(dir, temp, dir, name, false); !r) {
        return fail(r.error());
    }
    fd->reset();
    // The new content is in place; a folder that cannot be flushed is reported all the same,
    // since the rename may not survive a crash.
    if ((err = step("fsync folder")) != 0) {
        // Returns directly and not through `fail`, since the temporary name no longer exists.
        return std::unexpected(tools::io_err(shown, err));
    }
    int const dir_copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that can be written but not read cannot be opened here; the flush is then skipped
    // and the write counts as done.
    if (dir_copy >= 0) {
        UniqueFd holder{dir_copy};
        // `EINVAL` comes from file systems that cannot flush a folder, and is no failure of the
        // write.
        if (auto r = sync_fd(holder.get()); !r && r.error() != EINVAL) {
            return std::unexpected(tools::io_err(shown, r.error()));
        }
    }
    return {};
}

// Hashes the file as it is on disk now, from a new descriptor. `O_NONBLOCK` keeps the open from
// waiting for a writer if the path is a named pipe.
Result<void> expect_hash(stdfs::path const& path, std::string_view expected) {
    auto fd = walk_open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(tools::io_err(path, fd.error()));
    }
    auto digest = hash_fd(fd->get());
    if (!digest) {
        return std::unexpected(tools::io_err(path, digest.error()));
    }
    if (!digest_matches(expected, *digest)) {
        return std::unexpected(digest_refusal(path, "changed since it was read"));
    }
    return {};
}

// Runs on the blocking executor. The refusals come before `open_folder`, so a refused write leaves
// no new folders behind.
Result<defs::FsWriteOut> write_body(stdfs::path const& target, std::string bytes,
                                    std::optional<std::string> const& expect_sha256, bool existed,
                                    bool create_only, bool mkdirs) {
    std::string const shown = tools::path_text(target);
    if (existed) {
        if (create_only) {
            return std::unexpected(ToolError{
                ErrorCode::denied, fmt::format("{} exists and create_only is set", shown)});
        }
        // Looks at the kind of the entry first, so a folder gets a clear message and not a hash
        // error. A walk or stat that fails here does not end the call; it goes on to the hash
        // check.
        auto place = walk_to_parent(target);
        if (place) {
            if (auto st = stat_at(place->parent.get(), place->name, false)) {
                if (S_ISDIR(st->st_mode)) {
                    return std::unexpected(
                        ToolError::bad_args(fmt::format("{} is a folder", shown)));
                }
                if (!S_ISREG(st->st_mode)) {
                    return std::unexpected(
                        ToolError::bad_args(fmt::format("{} is not a regular file", shown)));
                }
            }
        }
        // A caller must show that it knows the content it replaces.
        if (!expect_sha256) {
            return std::unexpected(ToolError{
                ErrorCode::hash_required,
                fmt::format("{} exists; replacing it needs expect_sha256: get it with fs_stat "
                            "(hash=true), or use the sha256 your last write of it returned. "
                            "Nothing was written",
                            shown)});
        }
        NORVO_TRY(expect_hash(target, *expect_sha256));
    } else if (expect_sha256) {
        // A digest stands for content that should be there, so a missing file is a mismatch and is
        // not created.
        return std::unexpected(digest_refusal(target, "does not exist"));
    }
    stdfs::path const parent =
        target.parent_path().empty() ? stdfs::path("/") : target.parent_path();
    auto dir = open_folder(parent, mkdirs);
    if (!dir) {
        return std::unexpected(tools::io_err(parent, dir.error()));
    }
    std::string const name = target.filename().native();
    // Writing needs a real descriptor of the folder, not a path-only one.
    int const real = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (real < 0) {
        return std::unexpected(tools::io_err(parent, errno));
    }
    UniqueFd folder{real};
    NORVO_TRY(write_atomic(folder.get(), name, bytes, target));
    // Size and digest are those of the bytes in memory; the file is not read back. The caller can
    // use the digest for its next write.
    defs::FsWriteOut out;
    out.path = shown;
    out.size = bytes.size();
    out.sha256 = sha256_hex(bytes);
    out.created = !existed;
    return out;
}

// Works on the bytes of one open file from stat to replacement, so the digest check and the edit
// see the same content. `old` must not be empty.
Result<defs::FsEditOut> edit_body(stdfs::path const& path, std::string const& old,
                                  std::string const& replacement,
                                  std::optional<std::string> const& expect_sha256,
                                  bool replace_all) {
    std::string const shown = tools::path_text(path);
    auto too_big = [&] {
        return std::unexpected(
            ToolError::bad_args(fmt::format("{}: fs_edit takes text files up to 4 MiB", shown)));
    };
    auto place = walk_to_parent(path);
    if (!place) {
        return std::unexpected(tools::io_err(path, place.error()));
    }
    // `O_NONBLOCK` lets the open of a named pipe return, so that the check for a regular file can
    // refuse it.
    auto fd = open_at(place->parent.get(), place->name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(tools::io_err(path, fd.error()));
    }
    auto st = stat_fd(fd->get());
    if (!st) {
        return std::unexpected(tools::io_err(path, st.error()));
    }
    if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > edit_limit) {
        return too_big();
    }
    // One byte more than allowed tells a file of exactly 4,194,304 bytes, which passes, from a
    // longer one.
    auto content = read_up_to(fd->get(), edit_limit + 1);
    if (!content) {
        return std::unexpected(tools::io_err(path, content.error()));
    }
    if (content->size() > edit_limit) {
        return too_big();  // it grew after its size was read
    }
    // Optional here, unlike in `write_body`: the text `old` must itself be found for anything to
    // change.
    if (expect_sha256 && !digest_matches(*expect_sha256, sha256_hex(*content))) {
        return std::unexpected(digest_refusal(path, "changed since it was read"));
    }
    if (!norvo_base::utf8::is_valid(*content)) {
        return std::unexpected(
            ToolError::bad_args(fmt::format("{} is not UTF-8 text; use fs_write", shown)));
    }
    std::size_t const count = count_occurrences(*content, old);
    if (count == 0) {
        return std::unexpected(
            ToolError{ErrorCode::not_found,
                      fmt::format("`old` does not occur in {}; nothing changed", shown)});
    }
    // Several matches leave open which one is meant, so the caller has to add context or ask for
    // all of them.
    if (count > 1 && !replace_all) {
        return std::unexpected(ToolError::bad_args(fmt::format(
            "`old` occurs {} times in {}; give more context or set replace_all; nothing changed",
            count, shown)));
    }
    // Adds before it subtracts, so the unsigned value does not wrap. 10 bytes with two matches of
    // 3 replaced by 1 give 10 + 2 - 6 = 6.
    std::uint64_t const new_size =
        content->size() + count * replacement.size() - count * old.size();
    if (new_size > write_limit) {
        return std::unexpected(ToolError::bad_args(fmt::format(
            "the edit would make {} bytes; fs_edit writes at most 8 MiB; nothing changed",
            new_size)));
    }
    std::string next;
    next.reserve(new_size);
    std::size_t from = 0;
    // Searches the original text and not the result, so a replacement that contains `old` is not
    // replaced again: "a" to "aa" doubles each letter once. `from` is the end of the last match.
    for (std::size_t at = content->find(old); at != std::string::npos;
         at = content->find(old, at + old.size())) {
        next.append(*content, from, at - from);
        next += replacement;
        from = at + old.size();
    }
    // What follows the last match; empty when the text ends with it.
    next.append(*content, from, std::string::npos);
    // The descriptor from the walk may be path-only, so the folder is opened again for reading.
    // Starting from `parent`, it stays the folder that the file was read from.
    int const real = ::openat(place->parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (real < 0) {
        return std::unexpected(tools::io_err(path, errno));
    }
    UniqueFd folder{real};
    NORVO_TRY(write_atomic(folder.get(), place->name, next, path));
    defs::FsEditOut out;
    out.path = shown;
    out.replaced = count;
    out.size = next.size();
    out.sha256 = sha256_hex(next);
    return out;
}

// Finds the entry's parent and leaves the rest to `trash_at`, with the same path as the recorded
// origin.
Result<stdfs::path> trash(stdfs::path const& trash_folder, stdfs::path const& path) {
    auto from = walk_to_parent(path);
    if (!from) {
        return std::unexpected(tools::io_err(path, from.error()));
    }
    return trash_at(trash_folder, from->parent.get(), from->name, path);
}

// For callers that already hold the parent folder open. `parent` and `entry` say what is moved;
// `path` is used only for the record and the messages.
Result<stdfs::path> trash_at(stdfs::path const& trash_folder, int parent, std::string const& entry,
                             stdfs::path const& path) {
    std::string name = entry;
    if (name.empty()) {
        name = "item";
    }
    // Opens one trash folder, creating what is missing. New folders are made with the usual wide
    // mode, so it is narrowed to the owner afterwards; a failure of that is ignored.
    auto prepare = [&](stdfs::path const& folder) -> Result<UniqueFd> {
        auto fd = open_folder(folder, true);
        if (!fd) {
            return std::unexpected(tools::io_err(folder, fd.error()));
        }
        int const real = ::openat(fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (real < 0) {
            return std::unexpected(tools::io_err(folder, errno));
        }
        UniqueFd out{real};
        (void)chmod_fd(out.get(), 0700);
        return out;
    };
    auto top = prepare(trash_folder);
    if (!top) {
        return std::unexpected(std::move(top).error());
    }
    (void)chmod_fd(top->get(), 0700);
    auto files = NORVO_TRY(prepare(trash_folder / "files"));
    auto info = NORVO_TRY(prepare(trash_folder / "info"));
    std::string stem = name;
    std::string ext;
    // Puts the counter before the last extension: a second "a.tar.gz" becomes "a.tar 2.gz". A dot
    // in first place starts a hidden name and no extension, so ".profile" becomes ".profile 2".
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::time_t const now = std::time(nullptr);
    // The trash format keeps the deletion date in local time, without a zone.
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string const record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                           percent_encode(path.native()), date);
    // Ends with the first free name or with the first error other than "exists".
    for (unsigned counter = 1;; ++counter) {
        std::string const candidate =
            counter == 1 ? name : fmt::format("{} {}{}", stem, counter, ext);
        std::string const info_name = candidate + ".trashinfo";
        // Reserve the name through its info file first, so two callers never pick one name.
        auto reserved = open_at(info.get(), info_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!reserved) {
            // Another entry has this name in the trash; the next number is tried.
            if (reserved.error() == EEXIST) {
                continue;
            }
            return std::unexpected(tools::io_err(trash_folder / "info", reserved.error()));
        }
        if (auto w = write_all(reserved->get(), record); !w) {
            (void)unlink_at(info.get(), info_name, false);
            return std::unexpected(tools::io_err(trash_folder / "info", w.error()));
        }
        // Must not replace: an item in "files" without an info file would be lost. It reports
        // `EEXIST` then, the reservation is taken back, and the next number is tried.
        auto moved = rename_at(parent, entry, files.get(), candidate, true);
        if (moved) {
            return trash_folder / "files" / candidate;
        }
        (void)unlink_at(info.get(), info_name, false);
        if (moved.error() == EEXIST) {
            continue;
        }
        // A rename cannot cross file systems, and nothing is copied instead; the entry stays where
        // it was.
        std::string_view reason = moved.error() == EXDEV
                                      ? "it is on another disk than the trash; pass "
                                        "permanent=true to remove for good"
                                      : "it could not be moved to the trash";
        return std::unexpected(
            ToolError{ErrorCode::failed, fmt::format("{}: {} ({})", tools::path_text(path), reason,
                                                     tools::os_error_text(moved.error()))});
    }
}

// `status` comes from the caller's lstat and decides whether the target is handled as a folder.
// For a link to a folder it says link, so only the link goes.
Result<defs::FsDeleteOut> delete_body(stdfs::path const& target, stdfs::path const& trash_folder,
                                      struct stat const& status, bool recursive, bool permanent) {
    std::string const shown = tools::path_text(target);
    auto not_empty = [&] {
        return std::unexpected(ToolError::bad_args(
            fmt::format("{} is a folder that is not empty; set recursive", shown)));
    };
    auto place = walk_to_parent(target);
    if (!place) {
        return std::unexpected(tools::io_err(target, place.error()));
    }
    bool const folder = S_ISDIR(status.st_mode);
    // Moving to the trash would take a full folder without complaint, so emptiness is checked
    // here. A permanent delete needs no such check: the unlink below refuses a full folder by
    // itself.
    if (folder && !recursive && !permanent) {
        auto fd = open_at(place->parent.get(), place->name, O_RDONLY | O_DIRECTORY);
        if (!fd) {
            return std::unexpected(tools::io_err(target, fd.error()));
        }
        auto names = list_names(fd->get());
        if (!names) {
            return std::unexpected(tools::io_err(target, names.error()));
        }
        if (!names->empty()) {
            return not_empty();
        }
    }
    defs::FsDeleteOut out;
    out.path = shown;
    if (permanent) {
        int const real = ::openat(place->parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (real < 0) {
            return std::unexpected(tools::io_err(target, errno));
        }
        UniqueFd parent{real};
        if (folder && recursive) {
            auto fd = open_at(parent.get(), place->name, O_RDONLY | O_DIRECTORY);
            if (!fd) {
                return std::unexpected(tools::io_err(target, fd.error()));
            }
            // Leaves the folder itself, empty, for the unlink that follows. An error midway leaves
            // the entries not yet reached in place.
            if (auto r = remove_inside(fd->get()); !r) {
                return std::unexpected(tools::io_err(target, r.error()));
            }
        }
        // The last argument chooses between removing a folder and removing any other entry.
        if (auto r = unlink_at(parent.get(), place->name, folder); !r) {
            // POSIX allows either code for a folder that is not empty.
            if (r.error() == ENOTEMPTY || r.error() == EEXIST) {
                return not_empty();
            }
            return std::unexpected(tools::io_err(target, r.error()));
        }
        return out;
    }
    // A folder moves with all it holds in one rename. `trashed_to` is set only on this way, so a
    // permanent delete leaves it unset.
    auto where = NORVO_TRY(trash(trash_folder, target));
    out.trashed_to = tools::path_text(where);
    return out;
}

boost::asio::awaitable<Ran<defs::FsWriteOut>> fs_write(Toolbox const& toolbox, defs::FsWrite in) {
    std::string bytes;
    if (in.encoding == defs::Encoding::base64) {
        // Spaces and line ends around the data are dropped first, as pasted base64 often ends with
        // one.
        auto decoded = norvo_base::std_unb64(norvo_base::trim_space(in.data));
        if (!decoded) {
            co_return std::unexpected(
                ToolError::bad_args(fmt::format("data: {}", decoded.error())));
        }
        bytes = std::move(*decoded);
    } else {
        bytes = std::move(in.data);
    }
    // Counted after decoding, as base64 text is about a third longer than its bytes.
    if (bytes.size() > write_limit) {
        co_return std::unexpected(ToolError::bad_args(
            fmt::format("{} bytes; fs_write takes at most 8 MiB", bytes.size())));
    }
    auto target = write_target(toolbox, in.path, in.mkdirs);
    if (!target) {
        co_return std::unexpected(std::move(target).error());
    }
    // The job owns its data by move, and `mutable` lets it pass the bytes on without copying up to
    // 8 MiB.
    auto job = blocking(
        toolbox.blocking_executor(), [t = std::move(target->first), existed = target->second,
                                      b = std::move(bytes), expect = std::move(in.expect_sha256),
                                      create_only = in.create_only, mkdirs = in.mkdirs]() mutable {
            return write_body(t, std::move(b), expect, existed, create_only, mkdirs);
        });
    auto ran = co_await std::move(job);
    co_return ran;
}

boost::asio::awaitable<Ran<defs::FsEditOut>> fs_edit(Toolbox const& toolbox, defs::FsEdit in) {
    // An empty text would match everywhere, and the search in `count_occurrences` would never end.
    if (in.old.empty()) {
        co_return std::unexpected(ToolError::bad_args("`old` is empty"));
    }
    // Unlike `fs_write`, a path that does not resolve ends the call: there has to be a file to
    // edit.
    auto path = toolbox.resolve(in.path);
    if (!path) {
        co_return std::unexpected(std::move(path).error());
    }
    if (auto r = upload_call::protect_upload_path(*path); !r) {
        co_return std::unexpected(std::move(r).error());
    }
    // Checked before the job starts, so a refused edit does not even read the file.
    if (auto entry = toolbox.write_floor(*path, in.path)) {
        co_return std::unexpected(floor_refusal(*path, *entry));
    }
    // Path, texts and digest move into the job, which then needs nothing from `in` while it runs.
    auto job = blocking(toolbox.blocking_executor(),
                        [p = std::move(*path), old = std::move(in.old),
                         rep = std::move(in.replacement), expect = std::move(in.expect_sha256),
                         all = in.replace_all] { return edit_body(p, old, rep, expect, all); });
    auto ran = co_await std::move(job);
    co_return ran;
}

boost::asio::awaitable<Ran<defs::FsDeleteOut>> fs_delete(Toolbox const& toolbox,
                                                         defs::FsDelete in) {
    auto target = toolbox.locate(in.path, false);
    if (!target) {
        co_return std::unexpected(std::move(target).error());
    }
    if (auto r = upload_call::protect_upload_path(*target); !r) {
        co_return std::unexpected(std::move(r).error());
    }
    if (auto entry = toolbox.write_floor(*target, in.path)) {
        co_return std::unexpected(floor_refusal(*target, *entry));
    }

    struct stat st {};

    // `lstat` describes the entry itself, so a link is seen as a link, even one whose target is
    // gone.
    if (::lstat(target->c_str(), &st) != 0) {
        co_return std::unexpected(tools::io_err(*target, errno));
    }
    // Folders that must survive, together with each folder above them.
    std::vector<stdfs::path> protected_folders{toolbox.home(), "/"};
    if (toolbox.machine_folder()) {
        protected_folders.push_back(*toolbox.machine_folder());
    }
    for (auto& root : toolbox.roots()) {
        protected_folders.push_back(std::move(root));
    }
    for (auto const& folder : protected_folders) {
        // Asks whether the protected folder lies at or under the target. With /home/u as home,
        // deleting /home is refused, while /home/u/x passes.
        if (tools::starts_with(folder, *target)) {
            co_return std::unexpected(ToolError{
                ErrorCode::denied,
                fmt::format("{} holds the home folder, norvo's own folder or an allowed root",
                            tools::path_text(*target))});
        }
    }
    // Removing a folder removes the places of the floor it holds, keys among them, which the
    // trash would also open to reading.
    if (S_ISDIR(st.st_mode)) {
        if (auto place = toolbox.floor_inside(*target, in.path)) {
            co_return std::unexpected(ToolError{
                ErrorCode::denied,
                fmt::format("{} holds {}, which is on this machine's write floor: no grant or "
                            "setting lets a tool change it",
                            tools::path_text(*target), *place)});
        }
    }
    // The status is copied in, so `delete_body` acts on the same view of the entry that the checks
    // above used.
    auto job = blocking(toolbox.blocking_executor(),
                        [t = std::move(*target), trash_folder = toolbox.trash_folder(), st,
                         recursive = in.recursive, permanent = in.permanent] {
                            return delete_body(t, trash_folder, st, recursive, permanent);
                        });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace norvo_machine::tools::fs

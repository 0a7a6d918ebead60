#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/guarded.hpp"
#include "json/writer.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/tools/fs/dir_fd.hpp"
#include "machine/tools/fs/fs.hpp"
#include "machine/tools/fs/text.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tools::fs {

using norvo_tools::ErrorCode;
namespace stdfs = std::filesystem;

namespace {

defs::EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return defs::EntryKind::file;
    }
    if (S_ISDIR(mode)) {
        return defs::EntryKind::dir;
    }
    if (S_ISLNK(mode)) {
        return defs::EntryKind::symlink;
    }
    return defs::EntryKind::other;
}

std::optional<std::uint64_t> seconds(struct timespec const& t) {
    if (t.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(t.tv_sec);
}

std::uint64_t size_of(struct stat const& st) {
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

namespace {

// What a read does once the file is open and examined. With `nowait` none when the bytes
// are not all in memory yet (the read would wait for the disk).
std::optional<Result<defs::FsReadOut>> read_opened(int fd, struct stat const& st,
                                                   stdfs::path const& path, std::uint64_t offset,
                                                   std::uint64_t max_bytes, bool nowait) {
    std::uint64_t const size = size_of(st);
    bool const regular = S_ISREG(st.st_mode);
    // The kernel's files say 0 and still hold text, and a device or a pipe has no size at all:
    // those are read up to the limit, and more that came says the answer was cut.
    bool const unsized = !regular || size == 0;
    // An offset at or past the end reads nothing, however large.
    bool past_end = regular && !unsized && offset >= size;
    if (!regular && offset > 0) {
        // A device is read from the offset where it can seek there; a pipe or a terminal cannot.
        if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
            ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            return std::unexpected(ToolError::bad_args(
                fmt::format("{} cannot be read from an offset", tools::path_text(path))));
        }
    }
    if (regular && offset > 0 && !past_end) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
            past_end = true;
        } else if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            if (errno != EINVAL) {
                return std::unexpected(tools::io_err(path, errno));
            }
            past_end = true;
        }
    }
    std::string bytes;
    bool more = false;
    if (!past_end) {
        std::uint64_t const want = unsized ? max_bytes + 1 : max_bytes;
        // A file of known size is read in one buffer of its size. A rest smaller than what may
        // be read is asked for with one byte more, so that the read finds the end (or what was
        // added since) by itself; otherwise the read after it does.
        ReadPlan plan{.nowait = nowait};
        if (regular && !unsized) {
            std::uint64_t const rest = size - offset;
            if (want > rest && rest < plan.first) {
                plan.first = static_cast<std::size_t>(rest) + 1;
                plan.past_size = true;
            } else {
                plan.first = static_cast<std::size_t>(
                    std::min<std::uint64_t>({want, rest, std::uint64_t{plan.first}}));
                plan.sized = plan.first == rest;
            }
        }
        auto r = read_up_to(fd, want, plan);
        if (r) {
            bytes = std::move(*r);
            more = bytes.size() > max_bytes;
            bytes.resize(std::min<std::uint64_t>(bytes.size(), max_bytes));
        } else if (nowait && (r.error() == EAGAIN || r.error() == EOPNOTSUPP)) {
            return std::nullopt;
        } else if (!(regular && unsized && offset > 0 && r.error() == EINVAL)) {
            return std::unexpected(tools::io_err(path, r.error()));
        }
    }
    std::size_t const read = bytes.size();
    auto text = text_or_base64(std::move(bytes));
    defs::FsReadOut out;
    out.path = tools::path_text(path);
    out.size = size;
    out.offset = offset;
    out.encoding = text.encoding;
    out.truncated = unsized ? more || text.consumed < read : offset + text.consumed < size;
    out.data = std::move(text.data);
    return out;
}

// The largest read done on the caller's own thread.
constexpr std::uint64_t read_now_limit = 262'144;

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// What read_now needs of a file: its status and, where the kernel tells it (Linux 6.8 on),
// the id of its mount, which no other mount is given until the machine restarts.
struct Seen {
    struct stat st {};

    std::optional<std::uint64_t> mount;
};

std::optional<Seen> seen_status(int fd) {
    struct statx sx {};

    int r = 0;
    do {
        r = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &sx);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        return std::nullopt;
    }
    Seen out;
    out.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.st.st_ino = sx.stx_ino;
    out.st.st_mode = sx.stx_mode;
    out.st.st_size = static_cast<off_t>(sx.stx_size);
    if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
        out.mount = sx.stx_mnt_id;
    }
    return out;
}

// The mounts found on a local disk. A mount keeps its file system for as long as it stands,
// and its unique id is never given to another, so statfs's answer for one holds for good.
class LocalMounts {
public:
    bool contains(std::uint64_t id) {
        auto ring = ring_.lock();
        return std::find(ring->ids.begin(), ring->ids.end(), id) != ring->ids.end();
    }

    void add(std::uint64_t id) {
        auto ring = ring_.lock();
        ring->ids[ring->next] = id;
        ring->next = (ring->next + 1) % ring->ids.size();
    }

private:
    struct Ring {
        // Unique mount ids are never 0, which marks a free slot.
        std::array<std::uint64_t, 16> ids{};
        std::size_t next = 0;
    };

    norvo_base::Guarded<Ring> ring_;
};

LocalMounts& local_mounts() {
    static LocalMounts mounts;
    return mounts;
}

}  // namespace

bool on_local_disk(int fd, std::optional<std::uint64_t> mount) {
    if (mount && local_mounts().contains(*mount)) {
        return true;
    }
    bool const local = norvo_platform::sys::local_file_system(fd);
    if (local && mount) {
        local_mounts().add(*mount);
    }
    return local;
}

std::optional<Result<defs::FsReadOut>> read_now(stdfs::path const& path, UniqueFd seen,
                                                std::uint64_t offset, std::uint64_t max_bytes) {
    // The file is looked at through a descriptor that opens nothing (O_PATH) before it is
    // opened: a FIFO, a device or a file on another kind of file system is left to the pool.
    if (!seen) {
        auto walked = walk_open(path, O_PATH);
        if (!walked) {
            return std::nullopt;
        }
        seen = std::move(*walked);
    }
    auto status = seen_status(seen.get());
    if (!status) {
        return std::nullopt;
    }
    struct stat const* st = &status->st;
    if (!S_ISREG(st->st_mode) || st->st_size <= 0) {
        return std::nullopt;
    }
    auto const size = static_cast<std::uint64_t>(st->st_size);
    if (offset < size && std::min(max_bytes, size - offset) > read_now_limit) {
        return std::nullopt;
    }
    if (!on_local_disk(seen.get(), status->mount)) {
        return std::nullopt;
    }
    auto fd = walk_open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    auto now = stat_fd(fd->get());
    if (!now || now->st_dev != st->st_dev || now->st_ino != st->st_ino || !S_ISREG(now->st_mode)) {
        return std::nullopt;
    }
    return read_opened(fd->get(), *now, path, offset, max_bytes, true);
}

std::optional<Result<defs::FsReadOut>> read_now(stdfs::path const& path, std::uint64_t offset,
                                                std::uint64_t max_bytes) {
    return read_now(path, UniqueFd{}, offset, max_bytes);
}

Result<defs::FsReadOut> read_body(stdfs::path const& path, std::uint64_t offset,
                                  std::uint64_t max_bytes) {
    // O_NONBLOCK: a pipe put in the file's place must not hold this thread.
    auto fd = walk_open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error() == EISDIR) {
            return std::unexpected(ToolError::bad_args(
                fmt::format("{} is a folder; use fs_list", tools::path_text(path))));
        }
        return std::unexpected(tools::io_err(path, fd.error()));
    }
    auto st = stat_fd(fd->get());
    if (!st) {
        return std::unexpected(tools::io_err(path, st.error()));
    }
    if (S_ISDIR(st->st_mode)) {
        return std::unexpected(ToolError::bad_args(
            fmt::format("{} is a folder; use fs_list", tools::path_text(path))));
    }
    return *read_opened(fd->get(), *st, path, offset, max_bytes, false);
}

Result<defs::FsListOut> list_body(stdfs::path const& folder, std::uint32_t limit, bool hidden) {
    auto fd = walk_open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(tools::io_err(folder, fd.error()));
    }
    auto names = list_names(fd->get());
    if (!names) {
        return std::unexpected(tools::io_err(folder, names.error()));
    }
    std::vector<defs::Entry> entries;
    for (auto& raw : *names) {
        std::string name = tools::path_text(stdfs::path(raw));
        if (upload_call::private_upload_name(name)) {
            continue;
        }
        if (!hidden && name.starts_with('.')) {
            continue;
        }
        defs::Entry e;
        auto st = stat_at(fd->get(), raw, false);
        if (!st) {
            e.kind = defs::EntryKind::other;
        } else {
            e.kind = kind_of(st->st_mode);
            e.size = size_of(*st);
            e.modified = seconds(st->st_mtim);
        }
        e.name = std::move(name);
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto const& a, auto const& b) { return a.name < b.name; });
    defs::FsListOut out;
    out.path = tools::path_text(folder);
    out.truncated = entries.size() > limit;
    if (out.truncated) {
        entries.resize(limit);
    }
    out.entries = std::move(entries);
    return out;
}

Result<std::string> hash_file(stdfs::path const& path, struct stat const& status) {
    constexpr std::uint64_t cap = 268'435'456;
    auto fd = walk_open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(tools::io_err(path, fd.error()));
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string buf(65536, '\0');
    std::uint64_t total = 0;
    while (total <= cap) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            EVP_MD_CTX_free(ctx);
            if (err == EAGAIN) {
                break;
            }
            return std::unexpected(tools::io_err(path, err));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    auto now = stat_fd(fd->get());
    if (!now) {
        return std::unexpected(tools::io_err(path, now.error()));
    }
    auto const expected_size = static_cast<std::uint64_t>(status.st_size);
    // The kernel's files say 0 whatever they hold.
    if (total > cap || (expected_size != 0 && total != expected_size) ||
        static_cast<std::uint64_t>(now->st_size) != expected_size ||
        now->st_mtim.tv_sec != status.st_mtim.tv_sec ||
        now->st_mtim.tv_nsec != status.st_mtim.tv_nsec) {
        return std::unexpected(
            ToolError{ErrorCode::failed, "file changed while hashing; inspect it again"});
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

Result<defs::FsStatOut> stat_body(stdfs::path const& path,
                                  std::optional<stdfs::path> const& located, bool hash) {
    auto place = walk_to_parent(path);
    if (!place) {
        return std::unexpected(tools::io_err(path, place.error()));
    }
    auto st = stat_at(place->parent.get(), place->name, false);
    if (!st) {
        return std::unexpected(tools::io_err(path, st.error()));
    }
    defs::FsStatOut out;
    out.path = tools::path_text(path);
    out.kind = kind_of(st->st_mode);
    if (located) {
        if (auto lp = walk_to_parent(*located)) {
            if (auto lst = stat_at(lp->parent.get(), lp->name, false);
                lst && S_ISLNK(lst->st_mode)) {
                if (auto target = read_link_at(lp->parent.get(), lp->name)) {
                    out.link_target = tools::path_text(stdfs::path(*target));
                }
            }
        }
    }
    if (hash && S_ISREG(st->st_mode) && st->st_size <= 268'435'456) {
        out.sha256 = NORVO_TRY(hash_file(path, *st));
    }
    out.size = size_of(*st);
    out.modified = seconds(st->st_mtim);
    out.created = birth_time(place->parent.get(), place->name);
    out.mode = fmt::format("{:o}", st->st_mode & 07777);
    out.writable = writable_at(place->parent.get(), place->name);
    return out;
}

std::string read_answer(defs::FsReadOut const& out) {
    using namespace std::string_view_literals;
    std::string text;
    // The fixed keys and numbers, the two texts and room for a few escapes.
    text.reserve(128 + out.path.size() + out.data.size() + out.data.size() / 16);
    // The keys in ascending byte order, as every answer's objects are written: fixed texts
    // written as they stand, the two texts escaped as the writer escapes them.
    text += R"({"ok":{"data":)"sv;
    norvo_json::write_escaped(text, out.data);
    text += R"(,"encoding":)"sv;
    norvo_json::write_escaped(text, norvo_tools::Payload<defs::Encoding>::spelling(out.encoding));
    text += R"(,"offset":)"sv;
    norvo_json::write_number(text, out.offset);
    text += R"(,"path":)"sv;
    norvo_json::write_escaped(text, out.path);
    text += R"(,"size":)"sv;
    norvo_json::write_number(text, out.size);
    text += out.truncated ? R"(,"truncated":true}})"sv : R"(,"truncated":false}})"sv;
    return text;
}

std::variant<Result<defs::FsReadOut>, ReadLater> read_start(Toolbox const& toolbox,
                                                            defs::FsRead const& in) {
    // The resolution's own O_PATH descriptor, when it has one, spares the read a lookup.
    UniqueFd seen;
    auto path = toolbox.resolve(in.path, "path", &seen);
    if (!path) {
        return Result<defs::FsReadOut>(std::unexpected(std::move(path).error()));
    }
    std::uint64_t const offset = in.offset.value_or(0);
    std::uint64_t max = in.max_bytes.value_or(262'144);
    max = std::clamp<std::uint64_t>(max, 1, 4'194'304);
    // A small file whose bytes are in memory is read here, without a trip to the pool.
    if (auto now = read_now(*path, std::move(seen), offset, max)) {
        return std::move(*now);
    }
    return ReadLater{.path = std::move(*path), .offset = offset, .max_bytes = max};
}

boost::asio::awaitable<Ran<defs::FsReadOut>> read_later(Toolbox const& toolbox, ReadLater later) {
    auto job = blocking(toolbox.blocking_executor(),
                        [p = std::move(later.path), offset = later.offset, max = later.max_bytes] {
                            return read_body(p, offset, max);
                        });
    auto ran = co_await std::move(job);
    co_return ran;
}

boost::asio::awaitable<Ran<defs::FsReadOut>> fs_read(Toolbox const& toolbox, defs::FsRead in) {
    auto started = read_start(toolbox, in);
    if (auto* done = std::get_if<Result<defs::FsReadOut>>(&started)) {
        co_return std::move(*done);
    }
    auto pending = read_later(toolbox, std::get<ReadLater>(std::move(started)));
    auto ran = co_await std::move(pending);
    co_return ran;
}

boost::asio::awaitable<Ran<defs::FsListOut>> fs_list(Toolbox const& toolbox, defs::FsList in) {
    auto path = toolbox.resolve(in.path);
    if (!path) {
        co_return std::unexpected(std::move(path).error());
    }
    std::uint32_t const limit = std::clamp<std::uint32_t>(in.limit.value_or(500), 1, 5000);
    auto job = blocking(
        toolbox.blocking_executor(),
        [p = std::move(*path), limit, hidden = in.hidden] { return list_body(p, limit, hidden); });
    auto ran = co_await std::move(job);
    co_return ran;
}

boost::asio::awaitable<Ran<defs::FsStatOut>> fs_stat(Toolbox const& toolbox, defs::FsStat in) {
    auto path = toolbox.resolve(in.path);
    if (!path) {
        co_return std::unexpected(std::move(path).error());
    }
    std::optional<stdfs::path> located;
    if (auto l = toolbox.locate(in.path, false)) {
        located = std::move(*l);
    }
    auto job =
        blocking(toolbox.blocking_executor(), [p = std::move(*path), l = std::move(located),
                                               hash = in.hash] { return stat_body(p, l, hash); });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace norvo_machine::tools::fs

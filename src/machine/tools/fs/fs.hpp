#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/cancel.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "tools/defs.hpp"
#include "tools/tool_error.hpp"

/// The seven file tools: each arm checks on the async side (path policy, write floor, bounds)
/// and hands one body to the blocking pool. Bodies reach a checked path only by walking it from
/// "/" without following links, and act on the parent folder's descriptor.
namespace norvo_machine::tools::fs {

namespace defs = norvo_tools::defs;
using norvo_tools::ToolError;

template <class T>
using Result = std::expected<T, ToolError>;

boost::asio::awaitable<Ran<defs::FsReadOut>> fs_read(Toolbox const& toolbox, defs::FsRead in);

/// What an fs_read leaves for the blocking pool: the resolved path and the bounds.
struct ReadLater {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;
};

/// The part of `fs_read` done on the caller's thread: the path's refusal, or the answer of a
/// file `read_now` reads at once, or else the read left for `read_later`. `fs_read` is this
/// and `read_later`, for callers that would rather not hold a coroutine for a read done here.
std::variant<Result<defs::FsReadOut>, ReadLater> read_start(Toolbox const& toolbox,
                                                            defs::FsRead const& in);

/// The read that `read_start` left, run as one job on the blocking pool.
boost::asio::awaitable<Ran<defs::FsReadOut>> read_later(Toolbox const& toolbox, ReadLater later);
boost::asio::awaitable<Ran<defs::FsListOut>> fs_list(Toolbox const& toolbox, defs::FsList in);
boost::asio::awaitable<Ran<defs::FsStatOut>> fs_stat(Toolbox const& toolbox, defs::FsStat in);
boost::asio::awaitable<Ran<defs::FsWriteOut>> fs_write(Toolbox const& toolbox, defs::FsWrite in);
boost::asio::awaitable<Ran<defs::FsEditOut>> fs_edit(Toolbox const& toolbox, defs::FsEdit in);
boost::asio::awaitable<Ran<defs::FsDeleteOut>> fs_delete(Toolbox const& toolbox, defs::FsDelete in);
boost::asio::awaitable<Ran<defs::FsSearchOut>> fs_search(Toolbox const& toolbox, defs::FsSearch in,
                                                         Cancel cancel);

/// The whole answer of an fs_read that gave `out`: the same bytes as the `ok` outcome of its
/// JSON tree, written without building the tree.
std::string read_answer(defs::FsReadOut const& out);

// Bodies, blocking; public for the tests and the benchmark.

Result<defs::FsReadOut> read_body(std::filesystem::path const& path, std::uint64_t offset,
                                  std::uint64_t max_bytes);
/// read_body's answer for a file it can give without waiting: a regular file of known size
/// on a local file system, at most 256 KiB of it read, every byte already in memory. None when
/// the read is the pool's (also for every error, which the pool's read reports in its words).
std::optional<Result<defs::FsReadOut>> read_now(std::filesystem::path const& path,
                                                std::uint64_t offset, std::uint64_t max_bytes);
/// The same, looking at the file through `seen` when it holds the item of `path` opened O_PATH
/// (the path's resolution opens it); empty, the path is walked for it.
std::optional<Result<defs::FsReadOut>> read_now(std::filesystem::path const& path,
                                                norvo_platform::UniqueFd seen, std::uint64_t offset,
                                                std::uint64_t max_bytes);
/// Whether the file open at `fd` lies on a file system of this machine's own disks or memory
/// (ext4, XFS, Btrfs, tmpfs, F2FS, overlayfs), whose opens never wait on a server or a program.
/// `mount` is the unique id of the file's mount where the kernel tells it (statx's
/// STATX_MNT_ID_UNIQUE): a mount found local is not asked about again.
bool on_local_disk(int fd, std::optional<std::uint64_t> mount);
Result<defs::FsListOut> list_body(std::filesystem::path const& folder, std::uint32_t limit,
                                  bool hidden);
Result<defs::FsStatOut> stat_body(std::filesystem::path const& path,
                                  std::optional<std::filesystem::path> const& located, bool hash);

/// Streaming SHA-256 of a file whose status the caller holds; "file changed while hashing;
/// inspect it again" when its size or time moved.
Result<std::string> hash_file(std::filesystem::path const& path, struct stat const& status);

/// The target check of `fs_write`: the resolved path and whether it existed.
Result<std::pair<std::filesystem::path, bool>> write_target(Toolbox const& toolbox,
                                                            std::string_view path, bool mkdirs);

/// A step of `write_atomic` that a test may fail: it returns an errno to fail with, or 0.
using FaultHook = std::function<int(std::string_view step)>;

/// Replaces `name` in the open folder `dir` with `bytes`: a private temporary beside it
/// (O_EXCL|O_NOFOLLOW; 0600 when replacing) given the old file's owner, group and mode before
/// the first byte, flushed, renamed over the target, then the folder flushed. On failure the old
/// file is whole and the temporary gone. Errors are reported on `shown`.
Result<void> write_atomic(int dir, std::string const& name, std::string_view bytes,
                          std::filesystem::path const& shown, FaultHook const& fault = {});

/// Nothing when the current content of `path` hashes to `expected`, else the digest refusal.
Result<void> expect_hash(std::filesystem::path const& path, std::string_view expected);

Result<defs::FsWriteOut> write_body(std::filesystem::path const& target, std::string bytes,
                                    std::optional<std::string> const& expect_sha256, bool existed,
                                    bool create_only, bool mkdirs);
Result<defs::FsEditOut> edit_body(std::filesystem::path const& path, std::string const& old,
                                  std::string const& replacement,
                                  std::optional<std::string> const& expect_sha256,
                                  bool replace_all);

/// Moves `path` into the freedesktop trash at `trash` (`files/` and `info/`, 0700) under its
/// own name or "stem N.ext", with its `.trashinfo`; returns where it went.
Result<std::filesystem::path> trash(std::filesystem::path const& trash,
                                    std::filesystem::path const& path);

/// The same for the entry `name` of the open folder `parent`, which stands at `path` (recorded
/// in the `.trashinfo` and shown in errors); the entry is never looked up by its path again.
Result<std::filesystem::path> trash_at(std::filesystem::path const& trash, int parent,
                                       std::string const& name, std::filesystem::path const& path);

Result<defs::FsDeleteOut> delete_body(std::filesystem::path const& target,
                                      std::filesystem::path const& trash_folder,
                                      struct stat const& status, bool recursive, bool permanent);

/// The walk of `fs_search`; never fails.
defs::FsSearchOut search(Toolbox const& toolbox, std::filesystem::path const& root,
                         defs::FsSearch const& in, Cancel const& cancel);

}  // namespace norvo_machine::tools::fs

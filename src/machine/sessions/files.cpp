/*
 * Does the file-level work of a session scan: finds session files, describes one as a row, reads a
 * working folder from its first lines, reads the end of a log and measures free space. Both
 * readers open through `open_regular` and stop at a byte limit. I/O failures come back as an empty
 * result or a skipped entry, so a caller can pass over one bad file and go on.
 */
#include "machine/sessions/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::sessions {

namespace fs = std::filesystem;
namespace sys = norvo_platform::sys;

namespace {

constexpr std::size_t read_limit = 4'194'304;
constexpr std::size_t buffer_bytes = 8192;
constexpr int line_limit = 16;

std::optional<norvo_platform::UniqueFd> open_regular(fs::path const& path) {
    // `O_NONBLOCK` keeps the open of a FIFO from waiting for a writer. The type is then checked on
    // the descriptor, so the answer is about the file that was opened even if the path changes
    // meanwhile.
    auto fd = sys::open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    auto st = sys::fstat(fd->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::nullopt;
    }
    return std::move(*fd);
}

// The "cwd" a line names, or nothing; `decided` tells whether the line settled the search.
std::optional<std::string> cwd_of(std::string_view line) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    auto const& o = v.get_object();
    if (auto const* cwd = o.if_contains("cwd")) {
        return cwd->is_string() ? std::optional<std::string>(std::string(cwd->get_string()))
                                : std::nullopt;
    }
    if (auto const* payload = o.if_contains("payload"); payload && payload->is_object()) {
        if (auto const* cwd = payload->get_object().if_contains("cwd"); cwd && cwd->is_string()) {
            return std::string(cwd->get_string());
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> jsonl_files(fs::path const& folder) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        auto dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // An error on opening or stepping sets `ec` and ends this folder, while the folders still
        // on the stack are walked as usual.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            // Looks at the entry itself and not at a link's target, so a link back to a parent
            // folder cannot make the walk endless.
            auto status = it->symlink_status(type_ec);
            if (type_ec) {
                continue;
            }
            if (fs::is_directory(status)) {
                stack.push_back(it->path());
            } else if (fs::is_regular_file(status) && it->path().extension() == ".jsonl") {
                out.push_back(it->path());
            }
        }
    }
    return out;
}

// `path` and `path_text` can differ: for a file that is gone, `scan` passes the kept copy as
// `path` and the former live location as the text. A name such as "a.b.jsonl" gives the session
// "a.b".
norvo_wire::SessionFile file_row(std::string vendor, fs::path const& path, std::string path_text,
                                 struct stat const& meta, bool kept, bool gone) {
    return norvo_wire::SessionFile{
        .vendor = std::move(vendor),
        .path = std::move(path_text),
        .session = norvo_base::utf8::lossy(path.stem().native()),
        .cwd = std::nullopt,
        .modified = meta.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(meta.st_mtim.tv_sec),
        .size = static_cast<std::uint64_t>(meta.st_size),
        .kept = kept,
        .gone = gone,
        .dock = std::nullopt,
    };
}

std::optional<std::string> read_cwd(fs::path const& path) {
    auto fd = open_regular(path);
    if (!fd) {
        return std::nullopt;
    }
    std::string line;
    std::size_t total = 0;
    int lines = 0;
    char buf[buffer_bytes];
    bool at_end = false;
    while (lines < line_limit) {
        // `line` holds the bytes read but not yet used, often several lines. More is read when it
        // has no newline left, and a finished line is erased from its front.
        auto nl = line.find('\n');
        if (nl == std::string::npos && !at_end && total < read_limit) {
            auto want = std::min(buffer_bytes, read_limit - total);
            ssize_t n = ::read(fd->get(), buf, want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::nullopt;
            }
            if (n == 0) {
                at_end = true;
            }
            total += static_cast<std::size_t>(n);
            line.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Without a newline, leftover text at the end of the file still counts as the last line.
        // An empty rest, or a line cut off by the byte limit, ends the search.
        if (nl == std::string::npos && (line.empty() || !at_end)) {
            return std::nullopt;
        }
        auto one = std::string_view(line).substr(0, nl);
        if (!norvo_base::utf8::is_valid(one)) {
            return std::nullopt;
        }
        ++lines;
        if (auto cwd = cwd_of(one)) {
            return cwd;
        }
        line.erase(0, nl == std::string::npos ? line.size() : nl + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> free_bytes(fs::path const& path) {
    if (path.native().find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto p = path;
    while (!p.empty()) {
        auto st = sys::stat(p);
        if (st) {
            auto vfs = sys::statvfs(p);
            if (!vfs) {
                return std::nullopt;
            }
            // The product is formed in 128 bits so that it cannot wrap, then capped at the 64-bit
            // maximum. `f_bavail` leaves out the blocks reserved for privileged users.
            unsigned __int128 bytes = static_cast<unsigned __int128>(vfs->f_bavail) * vfs->f_frsize;
            return bytes > std::numeric_limits<std::uint64_t>::max()
                       ? std::numeric_limits<std::uint64_t>::max()
                       : static_cast<std::uint64_t>(bytes);
        }
        // A missing path moves the search one level up: if just "/data" exists, "/data/kept/x" is
        // tried first, then "/data/kept", then "/data". Another error gives up, since an ancestor
        // may lie on a different file system.
        if (st.error().code != ENOENT) {
            return std::nullopt;
        }
        auto parent = p.parent_path();
        if (parent == p) {
            return std::nullopt;
        }
        p = parent;
    }
    return std::nullopt;
}

std::optional<Tail> read_tail(fs::path const& path, std::size_t max) {
    auto fd = open_regular(path);
    if (!fd) {
        return std::nullopt;
    }
    Tail tail;
    // With `max` 4, a file of 10 bytes is read from offset 6 and marked trimmed; one of exactly 4
    // bytes is read whole and is not.
    if (auto st = sys::fstat(fd->get()); st && static_cast<std::size_t>(st->st_size) > max) {
        if (::lseek(fd->get(), st->st_size - static_cast<off_t>(max), SEEK_SET) < 0) {
            return std::nullopt;
        }
        tail.trimmed = true;
    }
    char buf[buffer_bytes];
    // Bounds the result by `max` even when the file grows during the read.
    while (tail.bytes.size() < max) {
        ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, max - tail.bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        tail.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return tail;
}

}  // namespace norvo_machine::sessions

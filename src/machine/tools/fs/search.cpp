/*
 * Walks a folder tree and collects the entries whose names fit a wildcard, the files whose text
 * holds a given string, or both. `fs_search` checks the request and hands the walk to the blocking
 * executor, where `search` works through an explicit stack of folders, depth first. A subfolder is
 * opened relative to its parent's descriptor, which its waiting siblings share. A folder or file
 * that cannot be opened is skipped; a limit, the deadline or a cancel ends the walk with what was
 * found so far and `truncated` set.
 */
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>

#include "base/utf8.hpp"
#include "base/utf8_case.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/toolbox/path_policy.hpp"
#include "machine/tools/fs/dir_fd.hpp"
#include "machine/tools/fs/fs.hpp"
#include "machine/tools/fs/text.hpp"

namespace norvo_machine::tools::fs {

using norvo_tools::ErrorCode;
namespace stdfs = std::filesystem;
namespace utf8 = norvo_base::utf8;

namespace {

// Counts regular files before their names are compared, so a pattern that fits nothing still comes
// to an end here. Folders do not count.
constexpr std::uint64_t scan_limit = 200'000;
// Bears on content searches alone: a larger file is passed over, not searched in part.
constexpr std::uint64_t content_limit = 4'194'304;
constexpr auto time_limit = std::chrono::seconds{20};

/// One folder waiting to be walked: its name inside a folder still held open.
struct Pending {
    // Shared by the siblings waiting on the stack; the descriptor closes when the last of them
    // lets go of it.
    std::shared_ptr<UniqueFd> parent;  // null for the root
    std::string name;
    stdfs::path path;
    std::uint32_t depth = 0;
};

/// The first line of `text` holding `needle` (both lower-cased when asked): its number from 1
/// and its text as read.
std::optional<std::pair<std::uint64_t, std::string_view>> first_line(std::string_view text,
                                                                     std::string const& needle,
                                                                     bool ignore_case) {
    std::uint64_t number = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        bool const last = end == std::string_view::npos;
        if (last) {
            end = text.size();
            // "a\n" has one line: `at` is then 2, the size of the text, and the empty rest is no
            // second line. An empty text still passes as one empty line, since `number` is 0.
            if (at == end && number > 0) {
                break;
            }
        }
        ++number;
        std::string_view line = text.substr(at, end - at);
        // A carriage return belongs to the line end only where a newline followed it; on an
        // unterminated last line it stays in the text.
        if (!line.empty() && line.back() == '\r' && !last) {
            line.remove_suffix(1);
        }
        bool const hit = ignore_case ? utf8::lower_simple(line).find(needle) != std::string::npos
                                     : line.find(needle) != std::string_view::npos;
        if (hit) {
            // The line is a view into `text`, so the caller has to copy it before `text` goes
            // away.
            return std::pair{number, line};
        }
        if (last) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Has no failure result: a root that cannot be opened gives an empty answer. `root` must come
// resolved, since the secret checks below look at entries and not at the root itself.
defs::FsSearchOut search(Toolbox const& toolbox, stdfs::path const& root, defs::FsSearch const& in,
                         Cancel const& cancel) {
    auto const started = toolbox.clock().now();
    bool const secrets = toolbox.ceiling()->secrets;
    // Depth 0 means the root's own entries: a folder among them can be reported but is not
    // entered.
    std::uint32_t const max_depth = std::min<std::uint32_t>(in.max_depth.value_or(12), 64);
    // A limit of 0 becomes 1, and 5000 becomes 2000.
    std::uint32_t const limit = std::clamp<std::uint32_t>(in.limit.value_or(200), 1, 2000);
    std::optional<std::u32string> pattern;
    if (in.name) {
        pattern = utf8::decode(in.ignore_case ? utf8::lower_simple(*in.name) : *in.name);
    }
    // An ASCII name and an ASCII pattern are compared as bytes, without decoding. Otherwise both
    // are decoded, so that `?` stands for one code point and not for one byte of it.
    std::optional<std::string> ascii_pattern;
    if (pattern &&
        std::all_of(pattern->begin(), pattern->end(), [](char32_t c) { return c < 0x80; })) {
        ascii_pattern = in.ignore_case ? utf8::lower_simple(*in.name) : *in.name;
    }
    std::optional<std::string> needle;
    if (in.content && !in.content->empty()) {
        needle = in.ignore_case ? utf8::lower_simple(*in.content) : *in.content;
    }

    defs::FsSearchOut out;
    out.root = tools::path_text(root);
    std::vector<Pending> stack;
    stack.push_back(Pending{nullptr, {}, root, 0});

    // Asked before an entry, not after a match. With a limit of 2, a third entry sets `truncated`,
    // but a walk whose very last entry is the second match ends with it unset.
    auto stop = [&] {
        return out.matches.size() >= limit || out.scanned >= scan_limit ||
               toolbox.clock().now() - started > time_limit || cancel.cancelled();
    };

    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        Sys<UniqueFd> fd =
            folder.parent
                ? open_at(folder.parent->get(), folder.name, O_RDONLY | O_DIRECTORY | O_NONBLOCK)
                : walk_open(folder.path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!fd) {
            continue;
        }
        auto entries = list_entries(fd->get());
        if (!entries) {
            continue;
        }
        std::sort(entries->begin(), entries->end(),
                  [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
        // Moved only after the listing, which still needed `fd`; from here the subfolders found
        // can keep it open.
        auto held = std::make_shared<UniqueFd>(std::move(*fd));
        bool const check_secrets = toolbox.may_hold_secret(folder.path);
        std::vector<Pending> below;
        for (auto const& entry : *entries) {
            if (stop()) {
                out.truncated = true;
                return out;
            }
            std::string const& raw = entry.name;
            bool const ascii = std::all_of(raw.begin(), raw.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            // `name` serves the filters and the matching. System calls and paths take `raw`, the
            // bytes the disk holds.
            std::string const lossy = ascii ? std::string() : tools::path_text(stdfs::path(raw));
            std::string const& name = ascii ? raw : lossy;
            if (upload_call::private_upload_name(name) ||
                (!in.hidden && !name.empty() && name.front() == '.')) {
                continue;
            }
            unsigned char type = entry.type;
            std::optional<struct stat> status;
            if (type == DT_UNKNOWN) {
                auto st = stat_at(held->get(), raw, false);
                if (!st) {
                    continue;
                }
                status = *st;
                // Some file systems leave the type out of a listing. DT_LNK stands here for
                // whatever else it may be, a pipe or a device too, and is skipped just below.
                type = S_ISREG(st->st_mode) ? DT_REG : S_ISDIR(st->st_mode) ? DT_DIR : DT_LNK;
            }
            if (type != DT_REG && type != DT_DIR) {
                continue;  // links and special files are neither followed nor reported
            }
            // A ceiling that opens secrets changes the question asked, it does not drop it.
            if (check_secrets && (secrets ? toolbox.is_closed(folder.path / raw)
                                          : toolbox.is_secret(folder.path / raw))) {
                continue;
            }
            // A name that does not fit is no reason to skip yet: a folder is still entered and a
            // file still counted.
            bool name_ok = true;
            if (pattern) {
                if (ascii && ascii_pattern) {
                    std::string const subject =
                        in.ignore_case ? utf8::lower_simple(name) : std::string();
                    name_ok =
                        wildcard_match(*ascii_pattern, in.ignore_case ? std::string_view(subject)
                                                                      : std::string_view(name));
                } else {
                    auto subject = utf8::decode(in.ignore_case ? utf8::lower_simple(name) : name);
                    name_ok = wildcard_match(*pattern, subject);
                }
            }
            if (type == DT_REG) {
                ++out.scanned;
                if (!name_ok) {
                    continue;
                }
                if (!status) {
                    if (auto st = stat_at(held->get(), raw, false)) {
                        status = *st;
                    }
                }
                defs::SearchMatch m;
                m.kind = defs::EntryKind::file;
                m.size = status ? static_cast<std::uint64_t>(status->st_size) : 0;
                if (needle) {
                    if (m.size > content_limit) {
                        continue;
                    }
                    // Should the name have become a pipe since the listing, O_NONBLOCK keeps the
                    // open from waiting for a writer.
                    auto file = open_at(held->get(), raw, O_RDONLY | O_NONBLOCK);
                    if (!file) {
                        continue;
                    }
                    // The one byte over the limit shows a file that grew after its size was taken,
                    // or whose size could not be had.
                    auto text = read_up_to(file->get(), content_limit + 1);
                    if (!text || text->size() > content_limit || !utf8::is_valid(*text)) {
                        continue;
                    }
                    auto hit = first_line(*text, *needle, in.ignore_case);
                    if (!hit) {
                        continue;
                    }
                    m.line = hit->first;
                    m.text = std::string(utf8::first_chars(hit->second, 300));
                }
                m.path = tools::path_text(folder.path / raw);
                out.matches.push_back(std::move(m));
            } else {
                if (folder.depth < max_depth) {
                    below.push_back(Pending{held, raw, folder.path / raw, folder.depth + 1});
                }
                if (pattern && name_ok && !needle) {
                    defs::SearchMatch m;
                    m.path = tools::path_text(folder.path / raw);
                    m.kind = defs::EntryKind::dir;
                    out.matches.push_back(std::move(m));
                }
            }
        }
        // Pushed in reverse, as the stack gives back the last first: for a and b, b goes in before
        // a, and the whole of a is walked before b.
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
    return out;
}

boost::asio::awaitable<Ran<defs::FsSearchOut>> fs_search(Toolbox const& toolbox, defs::FsSearch in,
                                                         Cancel cancel) {
    auto root = toolbox.resolve(in.root, "root");
    if (!root) {
        co_return std::unexpected(std::move(root).error());
    }

    struct stat st {};

    if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        co_return std::unexpected(
            ToolError::bad_args(fmt::format("{} is not a folder", tools::path_text(*root))));
    }
    if (!in.name && (!in.content || in.content->empty())) {
        co_return std::unexpected(ToolError::bad_args("give `name`, `content` or both"));
    }
    // The closure holds its own toolbox, root and request, so the walk on the other thread does
    // not lean on the caller's reference.
    auto job =
        blocking(toolbox.blocking_executor(),
                 [toolbox, r = std::move(*root), in = std::move(in), cancel = std::move(cancel)] {
                     return Result<defs::FsSearchOut>(search(toolbox, r, in, cancel));
                 });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace norvo_machine::tools::fs

/*
 * Keeps an in-memory index of agent session files and dock runs, and can hold hard links to the
 * files so that their content outlasts removal. `run` repeats `scan` on a blocking executor; a
 * scan gathers rows from the file system, then compares them with the index under `mutex`. New or
 * changed rows are stored under a new sequence number, and closing the waiters' channels wakes
 * `changed`. A client reads rows with `changed_since` and uses the returned number as its next
 * cursor. Copies of a `Sessions` share one state.
 */
#include "machine/sessions/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-catalog/preset.hpp"
#include "base/utf8.hpp"
#include "machine/sessions/dock.hpp"
#include "machine/sessions/files.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::sessions {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace sys = norvo_platform::sys;

namespace {

constexpr std::string_view target = "norvo_machine::sessions";
constexpr auto rescan_after = std::chrono::seconds{300};

using Wake = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// Gives 64 hex digits for input of any length, so a whole path, slashes included, becomes one
// folder name.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

std::string text_of(fs::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// Compares the paths component by component without asking the file system, so links are not
// resolved.
bool same(fs::path const& a, fs::path const& b) { return a.compare(b) == 0; }

std::string error_text(std::error_code const& ec) { return ec.message(); }

// The first two components of a kept_dir: agent id and source id.
fs::path parent_of(Root const& root) { return root.kept_dir.parent_path(); }

// Moves kept files from `<agent>/` to `<agent>/<source>/<hash>/`. The new folder lies inside the
// old one, and a folder cannot be renamed into itself, so the move takes two renames: "codex"
// becomes "codex.moving", then "codex/sessions/<hash>".
void adopt_old_layout(fs::path const& kept, Root const& root) {
    auto old = kept / root.agent;
    auto moving = kept / (root.agent + ".moving");
    auto new_parent = kept / parent_of(root);
    auto new_folder = kept / root.kept_dir;
    std::error_code ec;
    // A ".moving" folder left by an interrupted move skips the first rename and goes straight to
    // the second. Without one, an existing new parent means that the new layout is already in use.
    if (!fs::exists(fs::symlink_status(moving, ec))) {
        if (fs::exists(fs::symlink_status(new_parent, ec))) {
            return;
        }
        auto st = fs::symlink_status(old, ec);
        if (!fs::is_directory(st)) {
            return;
        }
        fs::rename(old, moving, ec);
        if (ec) {
            NORVO_WARN(target, "cannot move old kept sessions aside", {"error", error_text(ec)});
            return;
        }
    }
    fs::create_directories(new_parent, ec);
    if (!ec) {
        fs::rename(moving, new_folder, ec);
    }
    if (ec) {
        NORVO_WARN(target, "cannot move old kept sessions into place", {"error", error_text(ec)});
        return;
    }
    NORVO_INFO(target, "old kept sessions moved to the per-folder layout", {"agent", root.agent});
}

bool link_into(fs::path const& file, fs::path const& target_path) {
    std::error_code ec;
    fs::create_directories(target_path.parent_path(), ec);
    if (ec) {
        return false;
    }
    // A hard link shares the file's data, so it takes no second copy and stays readable after the
    // live name is removed. It works within one file system and fails when the target name exists,
    // so nothing is overwritten.
    fs::create_hard_link(file, target_path, ec);
    if (ec) {
        NORVO_WARN(target, "cannot keep a session file (another disk?)", {"error", error_text(ec)});
        return false;
    }
    return true;
}

// Returns whether the target is now a link to this very file. `room` limits new links and
// replacements; a link that is already in place counts as kept even when space is short.
bool keep(fs::path const& file, struct stat const& meta, fs::path const& target_path, bool room) {
    auto existing = sys::lstat(target_path);
    if (!existing) {
        if (existing.error().code != ENOENT || !room) {
            return false;
        }
        return link_into(file, target_path);
    }
    if (!S_ISREG(existing->st_mode)) {
        return false;
    }
    // The same device and inode mean that the kept name and the live name are one file, so its
    // growth needs no further work.
    if (existing->st_dev == meta.st_dev && existing->st_ino == meta.st_ino) {
        return true;
    }
    if (!room) {
        return false;
    }
    auto mtime = existing->st_mtim.tv_sec < 0 ? 0 : existing->st_mtim.tv_sec;
    // The live name now belongs to a different file, so the older copy is renamed by its
    // modification time: "abc.jsonl" with time 1700 becomes "abc.1700.jsonl".
    auto aside =
        target_path.parent_path() / fmt::format("{}.{}.jsonl", target_path.stem().native(), mtime);
    auto there = sys::lstat(aside);
    // A rename would replace a file already at that name, so anything but a clear "not there"
    // stops the change and both copies stay.
    if (there || there.error().code != ENOENT) {
        return false;
    }
    if (!sys::rename(target_path, aside)) {
        return false;
    }
    return link_into(file, target_path);
}

}  // namespace

Root Root::make(std::string agent, std::string_view source, fs::path path, bool is_default) {
    // Built before the return because it reads `agent` and `path`, which are moved from there.
    auto kept_dir = fs::path(agent) / source / sha256_hex(path.native());
    return Root{std::move(agent), std::move(path), std::move(kept_dir), is_default};
}

std::vector<Root> default_roots(norvo_platform::EnvLookup const& env,
                                std::optional<fs::path> const& account_home) {
    // A non-empty HOME wins over the account's home folder; with neither there are no roots.
    std::optional<fs::path> home;
    if (auto h = env("HOME"); h && !h->empty()) {
        home = fs::path(*h);
    } else if (account_home && !account_home->empty()) {
        home = account_home;
    }
    if (!home) {
        return {};
    }
    norvo_agent_catalog::Lookup lookup = [&env](std::string_view name) { return env(name); };
    std::vector<Root> out;
    for (auto [agent, source] :
         {std::pair{"claude-code", "transcripts"}, std::pair{"codex", "sessions"}}) {
        auto const* preset = norvo_agent_catalog::Preset::find(agent);
        auto const* usage = preset ? preset->source(source) : nullptr;
        if (!usage) {
            NORVO_WARN(target, "the agent catalog lost an indexed source", {"agent", agent},
                       {"source", source});
            continue;
        }
        auto fallback = usage->home_default(norvo_agent_catalog::built_system, *home);
        for (auto& path : usage->resolve(*home, lookup)) {
            // Marks the root at the catalog's default place, the kind for which `scan` adopts the
            // old kept layout.
            bool is_default = fallback && same(path, *fallback);
            out.push_back(Root::make(agent, source, std::move(path), is_default));
        }
    }
    return out;
}

struct Sessions::State {
    Config config;
    // Held for a whole scan, so scans never overlap. It is taken before `mutex`, which guards
    // `index` and `waiters`.
    std::mutex scanning;
    std::mutex mutex;
    Index index;
    std::vector<std::shared_ptr<Wake>> waiters;
};

Sessions::Sessions(Config config) : state_(std::make_shared<State>()) {
    if (!config.free) {
        config.free = [](fs::path const& p) { return free_bytes(p); };
    }
    state_->config = std::move(config);
}

std::size_t Sessions::scan() const {
    std::lock_guard one_at_a_time(state_->scanning);
    auto const& c = state_->config;
    bool const keeping = c.kept_folder.has_value();
    bool room = false;
    if (keeping) {
        auto free = c.free(*c.kept_folder);
        // Free space that cannot be measured counts as no room. It is measured once per scan, not
        // per file.
        room = free && *free >= c.min_free;
    }
    std::set<std::string> seen;
    std::vector<norvo_wire::SessionFile> rows;
    for (auto const& root : c.roots) {
        // Has to run before `keep` makes links for this root: those create the new parent folder,
        // and adoption would then take the move as done.
        if (keeping && root.is_default) {
            adopt_old_layout(*c.kept_folder, root);
        }
        for (auto const& file : jsonl_files(root.path)) {
            auto meta = sys::stat(file);
            if (!meta) {
                continue;
            }
            auto text = text_of(file);
            seen.insert(text);
            bool kept = false;
            if (keeping) {
                auto rel = file.lexically_relative(root.path);
                kept = keep(file, *meta, *c.kept_folder / root.kept_dir / rel, room);
            }
            rows.push_back(file_row(root.agent, file, std::move(text), *meta, kept, false));
        }
        if (!keeping) {
            continue;
        }
        auto kept_root = *c.kept_folder / root.kept_dir;
        for (auto const& file : jsonl_files(kept_root)) {
            // Maps the kept copy back to where the live file was. A path seen in this scan is
            // already listed; the others become gone rows. A copy set aside as "abc.1700.jsonl"
            // has no live twin and so gets a row of its own.
            auto live = root.path / file.lexically_relative(kept_root);
            auto text = text_of(live);
            if (seen.contains(text)) {
                continue;
            }
            auto meta = sys::stat(file);
            if (!meta) {
                continue;
            }
            rows.push_back(file_row(root.agent, file, std::move(text), *meta, true, true));
        }
    }
    if (c.dock_log) {
        auto dock_rows = dock::rows(*c.dock_log);
        rows.insert(rows.end(), std::make_move_iterator(dock_rows.begin()),
                    std::make_move_iterator(dock_rows.end()));
    }

    std::size_t stored = 0;
    std::vector<std::shared_ptr<Wake>> wake;
    {
        std::lock_guard guard(state_->mutex);
        auto& index = state_->index;
        auto const seq = index.seq + 1;
        for (auto& row : rows) {
            if (!row.dock) {
                auto it = index.cwds.find(row.path);
                if (it == index.cwds.end()) {
                    // A gone file has nothing to read at its live path, but its row still gets a
                    // folder cached while the file was there.
                    auto cwd = row.gone ? std::nullopt : read_cwd(fs::path(row.path));
                    it = index.cwds.emplace(row.path, std::move(cwd)).first;
                }
                row.cwd = it->second;
            }
            auto entry = index.files.find(row.path);
            // An equal row keeps its old sequence number, so clients are not sent it again.
            if (entry != index.files.end() && entry->second.file == row) {
                continue;
            }
            // Copied first because the right side of the assignment is evaluated before the key
            // and moves `row` away.
            auto path = row.path;
            index.files[path] = Entry{std::move(row), seq};
            ++stored;
        }
        // All rows stored by one scan share a number. If the index is at 4 and two rows change,
        // both get 5: `changed_since(4)` returns the two and `changed_since(5)` none. A scan
        // without changes leaves the number and the waiters as they are.
        if (stored > 0) {
            index.seq = seq;
            wake.swap(state_->waiters);
        }
    }
    // Closed after `mutex` is released, since a woken `changed` takes it next.
    for (auto const& w : wake) {
        w->close();
    }
    return stored;
}

Changed Sessions::changed_since(std::uint64_t since) const {
    std::lock_guard guard(state_->mutex);
    Changed out{.seq = state_->index.seq};
    for (auto const& [path, entry] : state_->index.files) {
        if (entry.seq > since) {
            out.rows.push_back(entry.file);
        }
    }
    // The map keeps its keys in byte order already.
    return out;
}

net::awaitable<std::optional<std::uint64_t>> Sessions::changed(std::uint64_t cursor) const {
    auto executor = co_await net::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
        // The check and the registration share one lock, so a scan cannot store rows between them
        // unnoticed. If it finishes before the wait below begins, the channel is already closed
        // and the wait ends at once.
        std::lock_guard guard(state_->mutex);
        if (state_->index.seq > cursor) {
            co_return state_->index.seq;
        }
        wake = std::make_shared<Wake>(executor, 0);
        state_->waiters.push_back(wake);
    }
    // Closing the channel is the wake-up; a cancelled wait ends here too.
    co_await wake->async_receive(net::as_tuple(net::use_awaitable));
    std::lock_guard guard(state_->mutex);
    // Tells the two endings apart: a higher number means news, even if the wait was cancelled too.
    // Otherwise the waiter is still registered and has to be taken off the list.
    if (state_->index.seq > cursor) {
        co_return state_->index.seq;
    }
    std::erase(state_->waiters, wake);
    co_return std::nullopt;
}

net::awaitable<void> Sessions::run(Sessions sessions, net::any_io_executor blocking) {
    // Lets a cancellation arrive as an error code from the timer wait, which ends the loop, and
    // not as an exception.
    co_await net::this_coro::throw_if_cancelled(false);
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        // `scan` blocks on file access, so it runs on `blocking` while this coroutine is
        // suspended. The lambda holds its own copy of `sessions`, which keeps the shared state
        // alive.
        auto [e, stored] = co_await net::co_spawn(
            blocking, [sessions]() -> net::awaitable<std::size_t> { co_return sessions.scan(); },
            net::as_tuple(net::use_awaitable));
        // A scan that throws is logged and the loop goes on to the next one; an exception not
        // derived from `std::exception` keeps the general text.
        if (e) {
            std::string why = "the scan ended abnormally";
            try {
                std::rethrow_exception(e);
            } catch (std::exception const& x) {
                why = x.what();
            } catch (...) {
            }
            NORVO_WARN(target, "session scan failed", {"error", why});
        } else if (stored > 0) {
            NORVO_INFO(target, "session files indexed", {"changed", stored});
        }
        // Counted from the end of the scan, so a slow scan delays the next one and does not pile
        // up.
        timer.expires_after(rescan_after);
        auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) {
            co_return;
        }
    }
}

}  // namespace norvo_machine::sessions

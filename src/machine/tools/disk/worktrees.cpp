/*
 * Finds the worktrees of the projects named in an index file and gives, for each, the reason it
 * must be kept or none when it may go. worktrees::find reads the projects, lists the folders in
 * each project's worktree folder, measures them, and hands each to keep, whose first matching rule
 * is the answer. Seen::now gathers the git program, open files and working folders; keep reads the
 * same kinds of facts from its Context. Git's text output is taken apart by read_porcelain and
 * status_keep. Nothing here removes anything.
 */
#include "machine/tools/disk/worktrees.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "json/parse.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/tools/disk/detail/tree.hpp"
#include "machine/tools/exec/spill.hpp"
#include "machine/tools/proc/proc.hpp"
#include "platform/proc_table.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_machine::tools::disk {

namespace fs = std::filesystem;
using norvo_agent_catalog::System;

namespace {

// Bounds both the reading and the parsing of the index file, 64 MiB, so a file accepted by
// `read_regular` is not then refused by the parser for its size.
constexpr std::uint64_t projects_file_limit = 67'108'864;

// Folder names whose contents do not hold back a clean when git reports them as ignored.
constexpr std::array<std::string_view, 8> rebuildable = {
    ".next",       ".venv",       "target",       ".turbo",
    "__pycache__", ".mypy_cache", "node_modules", ".pytest_cache"};

// One matching name anywhere in the path is enough: "web/node_modules/" fails on "web" and passes
// on "node_modules". For "dist/" the part after the slash is empty, matches nothing and ends the
// loop with false.
bool is_rebuildable(std::string_view entry) {
    while (true) {
        auto slash = entry.find('/');
        if (std::find(rebuildable.begin(), rebuildable.end(), entry.substr(0, slash)) !=
            rebuildable.end()) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        entry.remove_prefix(slash + 1);
    }
}

std::optional<fs::path> canonical_of(fs::path const& path) {
    auto c = tools::canonical(path);
    if (!c) {
        return std::nullopt;
    }
    return std::move(*c);
}

std::optional<std::int64_t> mtime_of(fs::path const& path) {
    struct stat st {};

    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

/// Whether `path` is `folder` or lies below it, whole components compared.
bool within(std::string_view path, fs::path const& folder) {
    // Comparing components keeps "/w/a-old" from counting as part of "/w/a", which a plain text
    // prefix would allow.
    return tools::starts_with(fs::path(path), folder);
}

worktrees::Measure measure(fs::path const& folder, worktrees::Context const& cx) {
    worktrees::Measure m;
    detail::walk_tree(
        folder.native(), [&](char const*, struct stat const* status, detail::Met met) {
            // Reaching the limit matters only if another entry follows: a tree of exactly
            // `file_limit` files with nothing after the last one is still complete.
            if (m.files >= cx.file_limit) {
                m.complete = false;
                return false;
            }
            // The deadline is looked at only from 1024 files on, at multiples of that count, and
            // not at all without a clock.
            if (m.files % 1024 == 0 && m.files > 0 && cx.steady != nullptr &&
                cx.steady->now() > cx.deadline) {
                m.complete = false;
                return false;
            }
            // The walk goes on past what it cannot read, so the sums stay useful, but `keep` will
            // refuse a measure marked incomplete.
            if (status == nullptr || met == detail::Met::unreadable_folder) {
                m.complete = false;
            }
            if (status != nullptr) {
                auto const t = static_cast<std::int64_t>(status->st_mtim.tv_sec);
                // Folders count towards the newest time as well as files, since removing or adding
                // an entry changes only the folder's own time. Bytes and the file count come from
                // files alone.
                m.newest = m.newest ? std::max(*m.newest, t) : t;
                if (met == detail::Met::file) {
                    auto const blocks =
                        status->st_blocks > 0 ? static_cast<std::uint64_t>(status->st_blocks) : 0;
                    m.bytes += blocks * 512;
                    ++m.files;
                }
            }
            return true;
        });
    return m;
}

}  // namespace

std::optional<std::string> read_regular(fs::path const& path, std::uint64_t max) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Neither kind passes the regular
    // file test below.
    int const raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (raw < 0) {
        return std::nullopt;
    }
    norvo_platform::UniqueFd fd{raw};

    struct stat st {};

    // The status comes from the open descriptor, not the path, so it describes the very file that
    // is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max) {
        return std::nullopt;
    }
    std::string out;
    char buf[65'536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error midway discards what was read, so a caller gets the whole text or nothing.
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The size is checked again while reading because the file may have grown since fstat.
        // Exactly `max` bytes are still accepted.
        if (out.size() > max) {
            return std::nullopt;
        }
    }
    return out;
}

// The probes do their work when called, not here, so each call sees the processes of that moment.
// The temporary path is moved into its closure and needs no outside owner.
Probes live_probes(fs::path temporary) {
    Probes p;
    p.running = [] {
        std::set<std::string> names;
        auto procs = norvo_platform::proc::ProcFs().processes({.cmdline = false, .cwd = false});
        if (procs) {
            for (auto const& proc : *procs) {
                names.insert(norvo_base::utf8::lossy(proc.stat.comm));
            }
        }
        return names;
    };
    p.open_files = [temporary = std::move(temporary)] {
        return proc::open_files(exec::SpillFolder(temporary, ::geteuid()),
                                norvo_platform::proc::ProcFs());
    };
    p.working_folders = [] {
        std::set<std::string> folders;
        auto procs = norvo_platform::proc::ProcFs().processes({.cmdline = false, .cwd = true});
        if (procs) {
            for (auto const& proc : *procs) {
                // A process listed without a working folder adds nothing to the set.
                if (proc.cwd) {
                    folders.insert(*proc.cwd);
                }
            }
        }
        return folders;
    };
    return p;
}

// The order counts, as `Seen::now` takes the first that is a regular file. The paths are absolute,
// so PATH plays no part. With no candidates, as on Windows, no git is found and `keep` lets no
// worktree go.
std::vector<fs::path> git_candidates(System system) {
    switch (system) {
        case System::mac_os:
            return {"/Library/Developer/CommandLineTools/usr/bin/git",
                    "/Applications/Xcode.app/Contents/Developer/usr/bin/git",
                    "/opt/homebrew/bin/git", "/usr/local/bin/git"};
        case System::linux_os:
            return {"/usr/bin/git", "/usr/local/bin/git"};
        case System::windows:
            break;
    }
    return {};
}

Seen Seen::now(std::span<Chosen const> targets, Probes const& probes,
               std::span<fs::path const> candidates) {
    Seen seen;
    // The probes go through the running processes, so they are skipped when no target concerns
    // worktrees.
    if (std::none_of(targets.begin(), targets.end(),
                     [](Chosen const& c) { return c.is_worktrees(); })) {
        return seen;
    }
    for (auto const& candidate : candidates) {
        struct stat st {};

        // stat follows links, so a candidate that is a link to the real program is accepted.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            seen.git = candidate;
            break;
        }
    }
    if (probes.open_files) {
        seen.open_files = probes.open_files();
    }
    if (probes.working_folders) {
        seen.working_folders = probes.working_folders();
    }
    return seen;
}

namespace worktrees {

std::vector<std::string> project_keys(std::string_view text, std::string_view key) {
    std::vector<std::string> out;
    auto doc = norvo_json::parse(text, {.max_depth = 128,
                                        .max_bytes = projects_file_limit,
                                        .duplicate_keys = norvo_json::DuplicateKeys::keep_last});
    // A text that does not parse, or has no object under `key`, gives an empty list just as one
    // without projects does.
    if (!doc || !doc->is_object()) {
        return out;
    }
    auto const* projects = doc->as_object().if_contains(key);
    if (projects == nullptr || !projects->is_object()) {
        return out;
    }
    for (auto const& member : projects->as_object()) {
        std::string name(member.key());
        // Only absolute paths are taken, since a relative one would depend on the folder this
        // program runs in.
        if (name.starts_with('/')) {
            out.push_back(std::move(name));
        }
    }
    // `unique` drops only neighbouring duplicates and so needs the sort, which also makes the
    // order independent of the file's.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<fs::path> projects(norvo_agent_catalog::WorktreeSpec const& spec, System system,
                               fs::path const& home, norvo_agent_catalog::Lookup const& lookup) {
    std::vector<fs::path> out;
    auto file = norvo_agent_catalog::expand(spec.index_file, home, lookup, system);
    if (!file) {
        return out;
    }
    auto text = read_regular(*file, projects_file_limit);
    if (!text) {
        return out;
    }
    for (auto& key : project_keys(*text, spec.projects_key)) {
        out.emplace_back(std::move(key));
    }
    return out;
}

// Reads blocks of lines parted by blank ones. "worktree /r", a blank line, "worktree /r/w" and
// "locked in use" give two entries, /r unlocked and /r/w locked. Lines of other kinds are passed
// over.
std::vector<Listed> read_porcelain(std::string_view text) {
    std::vector<Listed> out;
    bool in_block = false;
    bool named = false;
    Listed current;
    auto finish = [&] {
        // A block without a "worktree " line has no path and is dropped. Resetting `current` keeps
        // a lock from carrying over to the next block.
        if (in_block && named) {
            out.push_back(current);
        }
        in_block = false;
        named = false;
        current = Listed{};
    };
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            finish();
            continue;
        }
        in_block = true;
        if (line.starts_with("worktree ")) {
            current.path = std::string(line.substr(9));
            // The lock line stands alone or is followed by a reason; the space in the second test
            // keeps longer words out.
            named = true;
        } else if (line == "locked" || line.starts_with("locked ")) {
            current.locked = true;
        }
    }
    // Closes a last block that no blank line ended; after a blank line it adds nothing.
    finish();
    return out;
}

std::optional<std::string> status_keep(std::string_view text) {
    // Ignored entries are judged only after the whole text is read, so a change is reported first
    // wherever its line stands. The views point into `text`.
    std::vector<std::string_view> ignored;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) {
            continue;
        }
        if (!line.starts_with("!! ")) {
            return "uncommitted changes";
        }
        ignored.push_back(line.substr(3));
    }
    for (auto entry : ignored) {
        if (!is_rebuildable(entry)) {
            return fmt::format("ignored files that are not rebuildable: {}", entry);
        }
    }
    return std::nullopt;
}

// The first rule that applies gives the answer, and an empty result means that none did. Rules
// that start git come last, after those that need only file status and facts already gathered.
// `path` must be canonical, as the listed paths are, because they are compared for equality.
std::optional<std::string> keep(fs::path const& path, fs::path const& project,
                                std::optional<std::vector<std::pair<fs::path, bool>>> const& listed,
                                Measure const& measure, std::uint32_t min_age_days,
                                Context const& cx) {
    auto const name = path.filename().native();
    if (name.starts_with("release-v") && name.size() > 8) {
        return "a release worktree";
    }
    if (!cx.git) {
        return "git not found";
    }
    auto const entry = listed ? std::find_if(listed->begin(), listed->end(),
                                             [&](auto const& e) { return e.first == path; })
                              : decltype(listed->begin()){};
    // `listed` must be tested first, since without a list `entry` points at nothing and may not be
    // compared.
    if (!listed || entry == listed->end()) {
        return fmt::format("not a worktree of {}", tools::path_text(project));
    }
    if (entry->second) {
        return "locked";
    }
    // A partial walk may have missed the newest file, so no age could be relied on.
    if (!measure.complete) {
        return "not walked whole: too large, unreadable or out of time";
    }
    std::optional<fs::path> admin;
    // In a linked worktree `.git` is a small file naming its administrative folder. Where it is a
    // directory, `read_regular` gives nothing, and the rules on that folder are passed over.
    if (auto dot_git = read_regular(path / ".git", 1'048'576);
        dot_git && dot_git->starts_with("gitdir:")) {
        auto rest = norvo_base::trim_space(std::string_view(*dot_git).substr(7));
        fs::path folder{std::string(rest)};
        // A relative entry counts from the worktree: "gitdir: ../.git/worktrees/w" is joined to
        // `path`. Trimming has removed the space before it and the line end.
        admin = folder.is_absolute() ? folder : path / folder;
    }
    if (admin) {
        struct stat st {};

        // Git holds index.lock while it updates the index, so its mere presence, whatever its
        // kind, is the sign.
        if (::lstat((*admin / "index.lock").c_str(), &st) == 0) {
            return "git is writing in it";
        }
    }
    std::optional<std::int64_t> newest = measure.newest;
    if (admin) {
        // These lie outside the measured tree when the administrative folder does, yet a commit or
        // checkout touches them, so they can show use that the worktree's own files do not.
        for (auto const* file : {"logs/HEAD", "index"}) {
            if (auto t = mtime_of(*admin / file)) {
                newest = newest ? std::max(*newest, *t) : *t;
            }
        }
    }
    auto const now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(cx.now.time_since_epoch()).count();
    // Stays 0 when no time is known or the newest lies in the future, which counts as just
    // changed.
    std::uint64_t age = 0;
    if (newest && *newest < now_secs) {
        age = static_cast<std::uint64_t>(now_secs - *newest);
    }
    // A minimum of 14 days is 1,209,600 seconds; an age of 1,200,000 is below it and reads
    // "changed 13 days ago", the division dropping the rest.
    if (age < std::uint64_t{min_age_days} * 86'400) {
        return fmt::format("changed {} days ago", age / 86'400);
    }
    if (cx.working_folders != nullptr) {
        for (auto const& folder : *cx.working_folders) {
            if (within(folder, path)) {
                return "a program works in it";
            }
        }
    }
    // Both a missing set and a failed check keep the worktree, and this test must precede the
    // double dereference below.
    if (cx.open_files == nullptr || !*cx.open_files) {
        return "open files could not be checked";
    }
    for (auto const& open : **cx.open_files) {
        if (within(open, path)) {
            return "a program holds a file in it open";
        }
    }
    auto status = run(*cx.git, path, {"status", "--porcelain", "--ignored"}, cx.git_limit);
    if (!status) {
        return "git could not read it";
    }
    if (auto why = status_keep(*status)) {
        return why;
    }
    auto branches = run(*cx.git, path, {"branch", "-r", "--contains", "HEAD"}, cx.git_limit);
    if (!branches) {
        return "git could not read it";
    }
    // Empty output means that no remote-tracking branch contains HEAD, so its latest commit may
    // exist nowhere but here. Git answers from what was last fetched.
    if (norvo_base::trim_space(*branches).empty()) {
        return "commits on no remote branch";
    }
    return std::nullopt;
}

std::vector<Found> find(norvo_agent_catalog::WorktreeSpec const& spec, System system,
                        fs::path const& home, norvo_agent_catalog::Lookup const& lookup,
                        std::uint32_t min_age_days, Context const& cx) {
    std::vector<Found> out;
    // Spans the projects, so a worktree reached from two of them is reported once, under the
    // first.
    std::set<fs::path> reported;
    for (auto const& project : projects(spec, system, home, lookup)) {
        fs::path const folder = project / fs::path(std::string(spec.folder));
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            continue;
        }
        // The names are collected first so that the directory is closed again before the long work
        // of measuring and running git.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") {
                names.emplace_back(n);
            }
        }
        ::closedir(dir);
        // The outer optional tells whether git was asked, the inner one whether it answered, so a
        // failed listing is not tried again for each worktree of the project.
        std::optional<std::optional<std::vector<std::pair<fs::path, bool>>>> listed;
        for (auto const& name : names) {
            struct stat st {};

            // lstat does not follow links, so a link to a folder is skipped and its target is not
            // taken for a worktree here.
            if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                continue;
            }
            auto path = canonical_of(folder / name);
            if (!path || !reported.insert(*path).second) {
                continue;
            }
            auto const m = measure(*path, cx);
            // Git lists the project's worktrees once, and only when a rule gets that far.
            bool const cheap_keep = (path->filename().native().starts_with("release-v") &&
                                     path->filename().native().size() > 8) ||
                                    !cx.git;
            // `cheap_keep` repeats the first two rules of `keep` and must change with them. It
            // also guards the `*cx.git` below.
            if (!listed && !cheap_keep) {
                listed.emplace();
                if (auto text =
                        run(*cx.git, project, {"worktree", "list", "--porcelain"}, cx.git_limit)) {
                    std::vector<std::pair<fs::path, bool>> entries;
                    for (auto const& l : read_porcelain(*text)) {
                        // Made canonical like `path`, or `keep` would not find a worktree that git
                        // lists through a link.
                        if (auto c = canonical_of(fs::path(l.path))) {
                            entries.emplace_back(std::move(*c), l.locked);
                        }
                    }
                    *listed = std::move(entries);
                }
            }
            Found found;
            found.path = *path;
            found.repo = project;
            found.bytes = m.bytes;
            found.files = m.files;
            // When git was not asked, `keep` gets no list, but it then returns by one of its first
            // two rules before looking at it.
            found.keep = keep(*path, project, listed ? *listed : std::nullopt, m, min_age_days, cx);
            out.push_back(std::move(found));
        }
    }
    return out;
}

}  // namespace worktrees

}  // namespace norvo_machine::tools::disk

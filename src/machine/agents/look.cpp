/*
 * Finds the agents' programs on disk and sorts them into installed ones and problems. `look` turns
 * the search path into folders, adds the install folders that are not among them, and for each
 * program of each preset gathers usable files first and broken entries second. The catalogue's
 * `resolve` then judges the merged lists preset by preset. File errors are not reported: an entry
 * that cannot be read is skipped or simply has no version. The `vars` of the result stay empty
 * here, for the caller to fill.
 */
#include "machine/agents/look.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "agent-catalog/folders.hpp"
#include "base/utf8.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::agents {

namespace fs = std::filesystem;
namespace sys = norvo_platform::sys;
using norvo_agent_catalog::PRESETS;
using norvo_agent_catalog::installed::ProgramCandidates;

namespace {

constexpr std::string_view target = "norvo_machine::agents";
constexpr std::size_t package_json_max = 1 << 20;

// Empty pieces are kept: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty
// piece. Callers drop them through `folder_of`. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        auto colon = text.find(':');
        out.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(colon + 1);
    }
}

// With home /h, "~/b" becomes /h/b. For a bare "~" the `min` keeps `substr` within the text, so
// nothing is appended. Without a home a "~" entry stays relative and is dropped, as is
// "~user/bin".
std::optional<fs::path> folder_of(std::string_view entry, std::optional<fs::path> const& home) {
    if (entry.empty()) {
        return std::nullopt;
    }
    fs::path p(entry);
    if (home && (entry == "~" || entry.starts_with("~/"))) {
        p = *home / entry.substr(std::min<std::size_t>(2, entry.size()));
    }
    if (!p.is_absolute()) {
        return std::nullopt;
    }
    return p;
}

std::string text_of(fs::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// A path that cannot be resolved, such as a dangling link, stands for itself, so a broken entry
// still has a `real` to be compared by.
std::string real_of(fs::path const& p) {
    std::error_code ec;
    auto real = fs::canonical(p, ec);
    return text_of(ec ? p : real);
}

// A FIFO or a device named package.json must not stall the look: opened without blocking and
// read only when it is a regular file.
std::optional<std::string> read_regular(fs::path const& p) {
    auto fd = sys::open(p, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    auto st = sys::fstat(fd->get());
    // The size is checked before reading, so a file above `package_json_max` gives nothing instead
    // of being loaded.
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > package_json_max) {
        return std::nullopt;
    }
    auto text = sys::read_all(fd->get());
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Climbs at most four folders, starting with the one that holds the file. For /p/cli/bin/kilo
// these are /p/cli/bin, /p/cli, /p and /. A package.json that does not parse or has no string
// "version" does not end the climb; the next folder up is tried.
std::optional<std::string> version_near(fs::path const& real) {
    auto folder = real.parent_path();
    for (int i = 0; i < 4 && !folder.empty(); ++i) {
        if (auto text = read_regular(folder / "package.json")) {
            boost::system::error_code ec;
            auto v = boost::json::parse(*text, ec);
            if (!ec && v.is_object()) {
                if (auto const* version = v.get_object().if_contains("version");
                    version && version->is_string()) {
                    return std::string(version->get_string());
                }
            }
        }
        // The root is its own parent, so without this stop it would be read again.
        if (folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

// Compares element by element without touching the disk: "/a//b" equals "/a/b", but a link does
// not equal its target.
bool same(fs::path const& a, fs::path const& b) { return a.compare(b) == 0; }

}  // namespace

std::vector<Candidate> files_in(std::string_view search, std::string_view program, bool on_path,
                                std::optional<fs::path> const& home) {
    std::vector<Candidate> out;
    for (auto entry : split(search)) {
        auto folder = folder_of(entry, home);
        if (!folder) {
            continue;
        }
        auto file = *folder / program;
        auto st = sys::stat(file);
        // `stat` follows links, so a link to an executable passes and a dangling one does not. The
        // regular-file test keeps out folders, whose execute bit would satisfy `access`.
        if (!st || !S_ISREG(st->st_mode) || ::access(file.c_str(), X_OK) != 0) {
            continue;
        }
        Candidate c{
            .path = text_of(file), .real = real_of(file), .on_path = on_path, .usable = true};
        // The climb starts at the resolved file, because a link in a bin folder usually has no
        // package.json above it.
        c.version = version_near(fs::path(c.real));
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Candidate> broken_in(std::vector<fs::path> const& folders, std::string_view program,
                                 bool on_path, std::vector<Candidate> const& usable) {
    std::vector<Candidate> out;
    for (auto const& folder : folders) {
        if (!folder.is_absolute()) {
            continue;
        }
        auto file = folder / program;
        // `lstat` does not follow the link, so a dangling one still counts as an entry here.
        if (!sys::lstat(file)) {
            continue;
        }
        // Matched by `path`, not `real`: a broken entry is one that `files_in` did not accept at
        // this very place.
        if (std::any_of(usable.begin(), usable.end(),
                        [&](Candidate const& u) { return same(fs::path(u.path), file); })) {
            continue;
        }
        out.push_back(Candidate{.path = text_of(file), .real = real_of(file), .on_path = on_path});
    }
    return out;
}

std::vector<fs::path> install_folders(fs::path const& home, std::vector<fs::path> const& search) {
    using norvo_agent_catalog::folders::Folder;
    std::vector<fs::path> listed;
    for (auto const& f :
         norvo_agent_catalog::folders::install_folders(norvo_agent_catalog::built_system, home)) {
        if (auto const* plain = std::get_if<Folder::Plain>(&f.value)) {
            listed.push_back(plain->path);
            continue;
        }
        auto const& versions = std::get<Folder::Versions>(f.value);
        std::vector<fs::path> found;
        std::error_code ec;
        // A base that is missing or unreadable sets `ec`, and the loop then ends without adding
        // further folders.
        for (fs::directory_iterator it(versions.base, ec), end; !ec && it != end;
             it.increment(ec)) {
            found.push_back(it->path() / versions.suffix);
        }
        // The iterator's order is unspecified. Sorting downwards puts v20.1.0 before v18.0.0, and
        // that order carries through to the candidates.
        std::sort(found.begin(), found.end(), std::greater<>());
        listed.insert(listed.end(), found.begin(), found.end());
    }
    std::vector<fs::path> out;
    for (auto const& p : listed) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) {
            continue;
        }
        // A folder already on the search path is left out, so its programs are not listed a second
        // time as off the path.
        if (std::any_of(search.begin(), search.end(), [&](auto const& s) { return same(s, p); })) {
            continue;
        }
        out.push_back(p);
    }
    return out;
}

Found look(std::optional<std::string> const& path, std::optional<fs::path> const& home) {
    auto const started = std::chrono::steady_clock::now();
    std::vector<fs::path> search;
    if (path) {
        for (auto entry : split(*path)) {
            if (auto f = folder_of(entry, home)) {
                search.push_back(*f);
            }
        }
    }
    std::vector<fs::path> extra;
    if (home) {
        extra = install_folders(*home, search);
    }
    // `files_in` splits its list at ":", so a folder with a colon in its name would be cut into
    // two wrong entries. One such folder keeps the joined list from being searched.
    bool extra_has_colon = std::any_of(extra.begin(), extra.end(), [](auto const& p) {
        return p.native().find(':') != std::string::npos;
    });
    std::string extra_list;
    for (auto const& p : extra) {
        extra_list += (extra_list.empty() ? "" : ":") + p.native();
    }

    Found found{.path = path};
    std::size_t off_path = 0;
    for (auto const& preset : PRESETS) {
        std::vector<ProgramCandidates> programs;
        for (auto program : preset.programs) {
            std::vector<Candidate> usable;
            if (path) {
                usable = files_in(*path, program, true, home);
            }
            if (!extra_has_colon && !extra.empty()) {
                auto more = files_in(extra_list, program, false, home);
                usable.insert(usable.end(), more.begin(), more.end());
            }
            // Both calls get the full `usable` list, so they must come after the install folders
            // have been added to it.
            auto broken = broken_in(search, program, true, usable);
            auto broken_extra = broken_in(extra, program, false, usable);
            broken.insert(broken.end(), broken_extra.begin(), broken_extra.end());
            ProgramCandidates list{.program = std::string(program)};
            // The first candidate with a given `real` wins, so the order decides: usable before
            // broken, and within each group the search path before the install folders. If /a/x
            // and /b/x both link to /c/x, only /a/x is kept.
            for (auto* group : {&usable, &broken}) {
                for (auto& c : *group) {
                    bool seen = std::any_of(list.candidates.begin(), list.candidates.end(),
                                            [&](Candidate const& k) { return k.real == c.real; });
                    if (!seen) {
                        list.candidates.push_back(std::move(c));
                    }
                }
            }
            programs.push_back(std::move(list));
        }
        auto chosen = norvo_agent_catalog::installed::resolve(preset, programs);
        // No result means the preset appears in neither map.
        if (!chosen) {
            continue;
        }
        if (auto* inst = std::get_if<Installed>(&*chosen)) {
            off_path += inst->on_path ? 0 : 1;
            found.installed.emplace(std::string(preset.id), std::move(*inst));
        } else {
            found.problems.emplace(std::string(preset.id), std::get<Problem>(std::move(*chosen)));
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // The count is cast to unsigned for the log, so a negative duration is first raised to 0.
    NORVO_INFO(target, "agent programs looked up",
               {"agents", static_cast<std::uint64_t>(found.installed.size())},
               {"off_path", static_cast<std::uint64_t>(off_path)},
               {"ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)});
    return found;
}

}  // namespace norvo_machine::agents

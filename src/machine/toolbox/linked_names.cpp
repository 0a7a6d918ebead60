#include "machine/toolbox/linked_names.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unordered_set>

#include "machine/toolbox/path.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::tools {

namespace fs = std::filesystem;
namespace sys = norvo_platform::sys;

fs::path canonical_as_far_as_exists(fs::path const& path) {
    std::vector<fs::path> missing;
    fs::path here = path;
    while (true) {
        if (auto c = tools::canonical(here)) {
            fs::path out = std::move(*c);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                out /= *it;
            }
            return out.lexically_normal();
        }
        if (!here.has_relative_path()) {
            return path.lexically_normal();
        }
        missing.push_back(here.filename());
        here = here.parent_path();
    }
}

namespace {

// What the link `link` names: realpath where it resolves, else its text read and made
// canonical as far as it exists.
fs::path target_of(fs::path const& link) {
    if (auto c = tools::canonical(link)) {
        return std::move(*c);
    }
    auto text = sys::readlink(link);
    if (!text) {
        return link;
    }
    fs::path to(*text);
    if (to.is_relative()) {
        to = link.parent_path() / to;
    }
    return canonical_as_far_as_exists(to);
}

}  // namespace

std::vector<LinkedName> linked_names(fs::path const& home, std::span<fs::path const> names) {
    std::vector<LinkedName> out;
    std::unordered_set<std::string> seen;
    for (auto const& name : names) {
        if (!starts_with(name, home)) {
            continue;
        }
        fs::path here = home;
        auto const rest = name.lexically_relative(home);
        for (auto const& part : rest) {
            if (part.empty() || part == ".") {
                continue;
            }
            here /= part;
            if (!seen.insert(here.native()).second) {
                continue;
            }
            auto st = sys::lstat(here);
            if (!st) {
                break;
            }
            if (S_ISLNK(st->st_mode)) {
                out.push_back({.name = here, .target = target_of(here)});
            }
        }
    }
    return out;
}

std::optional<fs::path> linked_spelling(LinkedName const& link, fs::path const& path) {
    std::string const& p = path.native();
    std::string const& t = link.target.native();
    if (!p.starts_with(t)) {
        return std::nullopt;
    }
    if (p.size() == t.size()) {
        return link.name;
    }
    // The target "/" holds every path; any other holds those that go on at a separator.
    std::size_t const from = t.size() == 1 ? 1 : t.size() + 1;
    if (t.size() != 1 && p[t.size()] != '/') {
        return std::nullopt;
    }
    return link.name / fs::path(std::string_view(p).substr(from));
}

bool holds_linked(std::span<LinkedName const> links, fs::path const& folder) {
    return std::any_of(links.begin(), links.end(),
                       [&](LinkedName const& link) { return starts_with(link.target, folder); });
}

}  // namespace norvo_machine::tools

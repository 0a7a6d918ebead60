#include "machine/toolbox/path_policy.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <span>

#include "base/assert.hpp"
#include "base/utf8.hpp"
#include "machine/toolbox/path.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "tools/secret_places.hpp"

namespace norvo_machine::tools {

namespace fs = std::filesystem;
using norvo_tools::gate::Ceiling;
using norvo_tools::gate::CeilingFile;

namespace {

/// The kernel's files under /proc and /sys that tell about the machine and nobody's secrets;
/// every other path there is closed. Relative to the folder they are in, as component lists.
constexpr std::string_view open_proc[] = {
    "cpuinfo", "meminfo", "loadavg",  "uptime",     "version",   "stat",
    "swaps",   "vmstat",  "pressure", "partitions", "diskstats", "filesystems",
};
constexpr std::string_view open_sys[] = {
    "devices/system/cpu",
    "devices/system/node",
};

}  // namespace

bool is_closed(fs::path const& path) {
    // Most paths are told apart by their first name, without listing their components.
    {
        ComponentCursor names(path.native());
        auto const root = names.next();
        auto const top = names.next();
        if (!root || *root != "/" || !top || (*top != "proc" && *top != "sys")) {
            return false;
        }
    }
    auto all = components(path.native());
    if (all.size() < 3 || all[0] != "/" || (all[1] != "proc" && all[1] != "sys")) {
        return false;
    }
    std::span<std::string_view const> const open =
        all[1] == "proc" ? std::span<std::string_view const>(open_proc) : open_sys;
    std::span<std::string_view const> const rel(all.begin() + 2, all.end());
    for (std::string_view place : open) {
        auto want = components(place);
        if (want.size() <= rel.size() && std::equal(want.begin(), want.end(), rel.begin())) {
            return false;
        }
    }
    return true;
}

std::string closed_kernel_text(fs::path const& path) {
    static std::string const open = [] {
        std::vector<std::string> names;
        for (std::string_view name : open_proc) {
            names.push_back(fmt::format("/proc/{}", name));
        }
        for (std::string_view name : open_sys) {
            names.push_back(fmt::format("/sys/{}", name));
        }
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                out += i + 1 == names.size() ? " and " : ", ";
            }
            out += names[i];
        }
        return out;
    }();
    return fmt::format("{} is a kernel file this machine does not open to tools; open are {}",
                       path_text(path), open);
}

namespace {

fs::path canonical_or_same(fs::path const& path) {
    auto c = tools::canonical(path);
    return c ? *c : path;
}

}  // namespace

PathPlaces PathPlaces::of(std::optional<fs::path> const& home,
                          std::optional<fs::path> const& folder) {
    PathPlaces out{.home = canonical_or_same(home.value_or(fs::path("/"))), .folder = {}};
    if (folder) {
        out.folder = canonical_or_same(*folder);
    }
    return out;
}

namespace {

using Names = std::vector<std::string_view>;

// The most names a secret place below home has.
constexpr std::size_t max_secret_names = 3;

bool begins_with(std::span<std::string_view const> all, std::span<std::string_view const> head) {
    return head.size() <= all.size() && std::equal(head.begin(), head.end(), all.begin());
}

// The secret places split once into their names.
std::vector<Names> const& secret_names() {
    static std::vector<Names> const split = [] {
        std::vector<Names> out;
        for (std::string_view place : norvo_tools::secret_places::home) {
            out.push_back(components(place));
            // `is_secret` looks at no more names below home than this.
            NORVO_ASSERT(out.back().size() <= max_secret_names);
        }
        return out;
    }();
    return split;
}

}  // namespace

namespace {

// Whether the components of `head` are the first components of `path`; on success `rest`
// walks what follows them. `plain` tells that `path` is in canonical form.
bool begins_with(std::string_view path, std::string_view head, ComponentCursor& rest, bool plain) {
    // The text of `head` ending at a separator of `path` holds the same first names; texts
    // that differ differ in their names too where both are in canonical form.
    if (path.starts_with(head) && !head.empty() &&
        (path.size() == head.size() || path[head.size()] == '/' || head.back() == '/')) {
        rest = ComponentCursor(path, head.size());
        return true;
    }
    if (plain && canonical_form(head)) {
        return false;
    }
    rest = ComponentCursor(path);
    ComponentCursor want(head);
    while (auto name = want.next()) {
        auto got = rest.next();
        if (!got || *got != *name) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_secret(PathPlaces const& places, fs::path const& path) {
    ComponentCursor rest(path.native());
    bool const canonical_text = canonical_form(path.native());
    if (places.folder &&
        begins_with(path.native(), places.folder->native(), rest, canonical_text)) {
        return true;
    }
    if (is_closed(path)) {
        return true;
    }
    if (!begins_with(path.native(), places.home.native(), rest, canonical_text)) {
        return false;
    }
    // The names below home, as far as the longest secret place goes.
    std::array<std::string_view, max_secret_names> below{};
    std::size_t count = 0;
    {
        ComponentCursor names = rest;
        while (count < below.size()) {
            auto name = names.next();
            if (!name) {
                break;
            }
            below[count++] = *name;
        }
    }
    std::span<std::string_view const> const rel(below.data(), count);
    for (auto const& want : secret_names()) {
        if (begins_with(rel, want)) {
            return true;
        }
    }
    std::array<std::string_view, 2> plain{};
    std::size_t plains = 0;
    while (plains < plain.size()) {
        auto name = rest.next();
        if (!name) {
            break;
        }
        if (*name != "." && *name != ".." && norvo_base::utf8::is_valid(*name)) {
            plain[plains++] = *name;
        }
    }
    namespace secret = norvo_tools::secret_places;
    if (plains < 2 || plain[0] != secret::config_folder) {
        return false;
    }
    return std::find(secret::config_names.begin(), secret::config_names.end(), plain[1]) !=
               secret::config_names.end() ||
           plain[1].starts_with(secret::config_prefix);
}

bool may_hold_secret(PathPlaces const& places, fs::path const& folder) {
    if (places.folder && starts_with(*places.folder, folder)) {
        return true;
    }
    for (std::string_view kernel : {"/proc", "/sys"}) {
        if (starts_with(kernel, folder) || starts_with(folder, kernel)) {
            return true;
        }
    }
    if (!starts_with(places.home, folder) && !starts_with(folder, places.home)) {
        return false;
    }
    if (starts_with(places.home / norvo_tools::secret_places::config_folder, folder)) {
        return true;
    }
    for (std::string_view place : norvo_tools::secret_places::home) {
        if (starts_with(places.home / fs::path(place), folder)) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> roots(PathPlaces const& places, std::vector<std::string> const& texts) {
    std::vector<fs::path> out;
    out.reserve(texts.size());
    for (auto const& text : texts) {
        out.push_back(canonical_or_same(join_home(places.home, text)));
    }
    return out;
}

PathVerdict judge(Ceiling const& ceiling, PathPlaces const& places, fs::path const& path) {
    if (is_closed(path) || (!ceiling.secrets && is_secret(places, path))) {
        return PathVerdict::secret;
    }
    if (ceiling.roots.empty()) {
        return PathVerdict::allowed;
    }
    for (auto const& root : roots(places, ceiling.roots)) {
        if (starts_with(path, root)) {
            return PathVerdict::allowed;
        }
    }
    return PathVerdict::outside;
}

std::expected<Ceiling, std::string> read_ceiling(fs::path const& folder) {
    fs::path const file = folder / "ceiling.json";
    // Read without waiting on what is there: a FIFO or a folder in its place is named.
    auto text = norvo_platform::read_regular_file(file);
    if (!text) {
        auto const& e = text.error();
        return std::unexpected(fmt::format(
            "{}: {}", path_text(file),
            e.not_regular() ? std::string("is not a regular file") : os_error_text(e.code)));
    }
    if (!*text) {
        return Ceiling::from(CeilingFile{});
    }
    auto read = CeilingFile::read(**text);
    if (!read) {
        return std::unexpected(fmt::format("{}: {}", path_text(file), read.error().message()));
    }
    return Ceiling::from(*read);
}

}  // namespace norvo_machine::tools

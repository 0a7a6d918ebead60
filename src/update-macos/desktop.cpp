/*
 * Decides whether the program file at a path may be replaced on its own, belongs to an installed
 * desktop app, or must be left alone. install_kind_for runs a chain of checks that stops at the
 * first one to settle the matter, and SingleFile is the answer only after all of them have passed.
 * A question the file system cannot answer becomes Deferred rather than a no, so doubt blocks the
 * update. Nothing here writes to disk, and the result describes the moment of the call.
 * guard_single_file_for turns the verdict into a refusal sentence or nothing.
 */
#include "update-macos/desktop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <system_error>

#include "update/generation.hpp"

namespace norvo_update_macos::desktop {

namespace {

namespace fs = std::filesystem;

// Matched against whole entry names, so "norvo.app.prev" needs an item of its own.
constexpr std::array<std::string_view, 3> app_names = {"norvo.app", "norvo.app.prev",
                                                       "norvo-dev.app"};
constexpr std::array<std::string_view, 4> agent_names = {
    "example.norvo.app.plist", "example.norvo.app.dev.plist", "example.norvo.menubar.plist",
    "example.norvo.helper.plist"};

Deferred deferred(std::string_view sentence) { return Deferred{std::string(sentence)}; }

// The locale plays no part, and bytes outside A to Z come back unchanged, so the rest of a UTF-8
// name is compared byte for byte.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// A name such as "norvo.app": "app" after the last dot, with something before the dot.
bool names_an_app(std::string_view name) {
    // ".app" has its dot at 0 and does not count; "norvo.app.prev" ends in "prev" and does not
    // count either.
    auto const dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 &&
           same_ignoring_ascii_case(name.substr(dot + 1), "app");
}

// Looks at each component, not just the last, so /Applications/Norvo.APP/Contents/Helpers/norvo
// matches on "Norvo.APP".
bool inside_an_app(fs::path const& path) {
    return std::any_of(path.begin(), path.end(),
                       [](fs::path const& part) { return names_an_app(part.native()); });
}

// lstat does not follow a link in the last component, so a link to a regular file gives false
// here, unlike fs::is_regular_file. A failed lstat gives false too.
bool regular_by_own_metadata(fs::path const& path) {
    struct stat st {};

    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both regular files (links followed) of the same size and the same bytes.
bool same_contents(fs::path const& a, fs::path const& b) {
    std::error_code ec;
    if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) {
        return false;
    }
    auto const size_a = fs::file_size(a, ec);
    if (ec) {
        return false;
    }
    auto const size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b) {
        return false;
    }
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) {
        return false;
    }
    std::array<char, 65536> buf_a{}, buf_b{};
    for (;;) {
        in_a.read(buf_a.data(), buf_a.size());
        in_b.read(buf_b.data(), buf_b.size());
        auto const n = in_a.gcount();
        if (n != in_b.gcount() || !std::equal(buf_a.begin(), buf_a.begin() + n, buf_b.begin())) {
            return false;
        }
        // Two files of exactly 65536 bytes fill the first read without reaching the end; the
        // second read yields 0 bytes and sets eof on both, which is the success case. bad() tells
        // a read error from a true end.
        if (n == 0 || in_a.eof() || in_b.eof()) {
            return in_a.eof() && in_b.eof() && !in_a.bad() && !in_b.bad();
        }
    }
}

}  // namespace

std::expected<bool, std::string> present(fs::path const& path) {
    struct stat st {};

    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    // Only ENOENT is taken as absence. Another failure, such as EACCES on a parent folder, says
    // nothing about the path and becomes an error.
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(std::string(layout_unknown));
}

std::expected<bool, std::string> directory_contains(fs::path const& folder,
                                                    std::span<std::string_view const> names) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // Opening a folder follows links, so a dangling link also reports no such file. present()
        // looks at the link itself, which leaves "no" for a path with nothing at it.
        if (ec == std::errc::no_such_file_or_directory) {
            auto there = present(folder);
            if (there && !*there) {
                return false;
            }
        }
        return std::unexpected(std::string(layout_unknown));
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::unexpected(std::string(layout_unknown));
        }
        auto const name = it->path().filename().native();
        if (std::any_of(names.begin(), names.end(),
                        [&](std::string_view n) { return same_ignoring_ascii_case(name, n); })) {
            return true;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished. Without this check a partly read folder would count as holding none of
    // the names.
    if (ec) {
        return std::unexpected(std::string(layout_unknown));
    }
    return false;
}

InstallKind install_kind_for(norvo_platform::Facts const& facts, fs::path const& program,
                             SystemFolders const& system) {
    // Paths below are built from the home and the canonical folder, so both must be there before
    // either is dereferenced.
    if (facts.invoking.kind != norvo_platform::Invoking::Kind::not_root || !facts.home ||
        !facts.dirs.canonical ||
        !norvo_update::same_path(facts.dirs.config, *facts.dirs.canonical)) {
        return deferred(layout_unknown);
    }
    // Tested on the path as given and again once links are resolved, since a link may lead into a
    // bundle or out of one.
    if (inside_an_app(program)) {
        return deferred(layout_foreign);
    }
    std::error_code ec;
    auto const resolved = fs::canonical(program, ec);
    if (ec) {
        return deferred(layout_unknown);
    }
    if (inside_an_app(resolved)) {
        return deferred(layout_foreign);
    }
    auto const& home = *facts.home;
    auto const placed = home / ".local" / "bin" / "norvo";
    // Neither name may itself be a link. The canonical comparison that follows then only has to
    // even out links in parent folders.
    if (!regular_by_own_metadata(placed) || !regular_by_own_metadata(program)) {
        return deferred(layout_unknown);
    }
    auto const placed_resolved = fs::canonical(placed, ec);
    if (ec || !norvo_update::same_path(placed_resolved, resolved)) {
        return deferred(layout_unknown);
    }

    // The home folder's app is tried first and wins if both match. An app with different bytes
    // does not end the search; it is found by name in the next loop, which answers
    // copy_not_the_apps.
    for (auto const& candidate :
         {home / "Applications" / "norvo.app", system.applications / "norvo.app"}) {
        auto there = present(candidate);
        if (!there) {
            return Deferred{std::move(there).error()};
        }
        if (*there && same_contents(candidate / "Contents" / "Helpers" / "norvo", resolved)) {
            return DesktopApp{candidate};
        }
    }
    // Has to follow the byte comparison, because a matching norvo.app would be found by name here
    // too.
    for (auto const& folder : {home / "Applications", system.applications}) {
        auto holds = directory_contains(folder, app_names);
        if (!holds) {
            return Deferred{std::move(holds).error()};
        }
        if (*holds) {
            return deferred(copy_not_the_apps);
        }
    }
    for (auto const& folder : {home / "Library" / "LaunchAgents", system.launch_agents}) {
        auto holds = directory_contains(folder, agent_names);
        if (!holds) {
            return Deferred{std::move(holds).error()};
        }
        if (*holds) {
            return deferred(layout_foreign);
        }
    }
    // Any entry at these paths counts, even a socket file that no process listens on.
    for (auto const* socket : {"app.sock", "helper.sock"}) {
        auto there = present(*facts.dirs.canonical / socket);
        if (!there) {
            return Deferred{std::move(there).error()};
        }
        if (*there) {
            return deferred(layout_foreign);
        }
    }
    return SingleFile{};
}

// Takes the default SystemFolders, so the machine's own /Applications and /Library/LaunchAgents
// are searched.
InstallKind install_kind(fs::path const& program) {
    auto facts = norvo_platform::Facts::make(std::nullopt);
    if (!facts) {
        return deferred(layout_unknown);
    }
    return install_kind_for(*facts, program);
}

std::optional<std::string> guard_single_file_for(norvo_platform::Facts const& facts,
                                                 fs::path const& program,
                                                 SystemFolders const& system) {
    auto kind = install_kind_for(facts, program, system);
    if (auto const* d = std::get_if<Deferred>(&kind)) {
        return d->sentence;
    }
    if (std::holds_alternative<DesktopApp>(kind)) {
        return std::string(single_file_refusal);
    }
    // Only SingleFile gets this far, so an empty result is the permission to replace the file.
    return std::nullopt;
}

}  // namespace norvo_update_macos::desktop

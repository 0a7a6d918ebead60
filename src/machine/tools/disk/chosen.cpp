/*
 * Builds the list of disk targets from constant tables and looks up requested names in it. Path
 * lists feed clean items, and items feed the cache table; `build_known` joins that table with the
 * agent presets. `known_targets` keeps the result for the life of the process, and `chosen` copies
 * entries out of it, so the copies still view the same tables.
 */
#include "machine/tools/disk/chosen.hpp"

#include <fmt/format.h>

namespace norvo_machine::tools::disk {

namespace {

using norvo_agent_catalog::Text;
using norvo_tools::disk::DiskClass;

// The empty list, used for a system where an item has no folder and for a target that no running
// program holds back.
constexpr std::span<Text const> nothing{};

// Items keep only spans, so each path list must be a named array that lives as long as the tables;
// a temporary list would leave the span dangling.
#define NORVO_DISK_PATHS(name, ...) constexpr Text name[] = {__VA_ARGS__};
NORVO_DISK_PATHS(cargo_cache, "~/.cargo/registry/cache")
NORVO_DISK_PATHS(cargo_src, "~/.cargo/registry/src")
NORVO_DISK_PATHS(cargo_git, "~/.cargo/git/checkouts")
NORVO_DISK_PATHS(go_mod, "~/go/pkg/mod")
NORVO_DISK_PATHS(go_build_mac, "~/Library/Caches/go-build")
NORVO_DISK_PATHS(go_build_linux, "~/.cache/go-build")
NORVO_DISK_PATHS(npm_cache, "~/.npm/_cacache")
NORVO_DISK_PATHS(playwright_mac, "~/Library/Caches/ms-playwright")
NORVO_DISK_PATHS(playwright_linux, "~/.cache/ms-playwright")
NORVO_DISK_PATHS(pnpm_mac, "~/Library/pnpm/store", "~/Library/Caches/pnpm")
NORVO_DISK_PATHS(pnpm_linux, "$XDG_DATA_HOME/pnpm/store", "~/.cache/pnpm")
NORVO_DISK_PATHS(uv_cache, "~/.cache/uv")
NORVO_DISK_PATHS(xcode_mac, "~/Library/Developer/Xcode/DerivedData")
NORVO_DISK_PATHS(yarn_mac, "~/Library/Caches/Yarn")
NORVO_DISK_PATHS(yarn_linux, "~/.cache/yarn")
#undef NORVO_DISK_PATHS

constexpr CleanItem item(std::uint32_t days, std::span<Text const> mac,
                         std::span<Text const> on_linux, DiskClass disk_class) {
    // With neither a glob nor a number of newest files to keep, age is the only limit these items
    // state.
    return CleanItem{.older_than_days = days,
                     .keep_newest = std::nullopt,
                     .roots = {.mac_os = mac, .linux_os = on_linux, .windows = nothing},
                     .glob = std::nullopt,
                     .disk_class = disk_class};
}

constexpr CleanItem cargo_items[] = {
    item(30, cargo_cache, cargo_cache, DiskClass::regenerable),
    item(30, cargo_src, cargo_src, DiskClass::regenerable),
    item(30, cargo_git, cargo_git, DiskClass::regenerable),
};
// The module folder is the same on both systems, while the build cache has its own place on each.
constexpr CleanItem go_items[] = {
    item(30, go_mod, go_mod, DiskClass::regenerable),
    item(7, go_build_mac, go_build_linux, DiskClass::cache),
};
constexpr CleanItem npm_items[] = {item(7, npm_cache, npm_cache, DiskClass::cache)};
constexpr CleanItem playwright_items[] = {
    item(30, playwright_mac, playwright_linux, DiskClass::regenerable)};
constexpr CleanItem pnpm_items[] = {item(30, pnpm_mac, pnpm_linux, DiskClass::regenerable)};
constexpr CleanItem uv_items[] = {item(30, uv_cache, uv_cache, DiskClass::cache)};
// Only macOS has a folder for this item.
constexpr CleanItem xcode_items[] = {item(7, xcode_mac, nothing, DiskClass::regenerable)};
constexpr CleanItem yarn_items[] = {item(7, yarn_mac, yarn_linux, DiskClass::cache)};

// `clean_in` looks for these names in the set of running programs, and one match is enough: a
// running `rustc` leaves the cargo target alone even when `cargo` is not running.
constexpr Text cargo_programs[] = {"cargo", "rustc"};
constexpr Text go_programs[] = {"go"};
constexpr Text npm_programs[] = {"npm", "node"};
constexpr Text pnpm_programs[] = {"pnpm"};
constexpr Text uv_programs[] = {"uv"};
constexpr Text xcode_programs[] = {"xcodebuild", "Xcode"};
constexpr Text yarn_programs[] = {"yarn"};

struct Cache {
    Text id;
    Text label;
    std::span<Text const> programs;
    std::span<CleanItem const> items;
};

constexpr Cache caches[] = {
    {"cargo", "Cargo", cargo_programs, cargo_items},
    {"go", "Go", go_programs, go_items},
    {"npm", "npm", npm_programs, npm_items},
    {"playwright", "Playwright browsers", nothing, playwright_items},
    {"pnpm", "pnpm", pnpm_programs, pnpm_items},
    {"uv", "uv", uv_programs, uv_items},
    {"xcode", "Xcode", xcode_programs, xcode_items},
    {"yarn", "Yarn", yarn_programs, yarn_items},
};

// The presets are passed over twice so that worktree targets come after the caches. A preset with
// both clean items and worktrees gives two targets with one id, told apart by their kind.
std::vector<Chosen> build_known() {
    std::vector<Chosen> out;
    for (auto const& preset : norvo_agent_catalog::PRESETS) {
        if (!preset.clean.empty()) {
            out.push_back(Chosen{"agent", preset.id, preset.name, preset.programs, preset.clean});
        }
    }
    for (auto const& cache : caches) {
        out.push_back(Chosen{"cache", cache.id, cache.label, cache.programs, cache.items});
    }
    for (auto const& preset : norvo_agent_catalog::PRESETS) {
        if (preset.worktrees) {
            out.push_back(
                Chosen{"worktrees", preset.id, preset.name, nothing, {}, preset.worktrees});
        }
    }
    return out;
}

}  // namespace

std::string Chosen::name() const { return fmt::format("{}:{}", kind, id); }

std::vector<Chosen> const& known_targets() {
    // Built on the first call; the language makes this initialisation happen once even when
    // threads race, and the reference stays valid afterwards.
    static std::vector<Chosen> const known = build_known();
    return known;
}

std::expected<std::vector<Chosen>, norvo_tools::ToolError> chosen(
    std::optional<std::vector<std::string>> const& given) {
    auto const& known = known_targets();
    if (!given) {
        // Absent is not the same as empty: an empty list falls through the loop and selects no
        // target.
        return known;
    }
    std::vector<Chosen> out;
    out.reserve(given->size());
    for (auto const& text : *given) {
        // The full name is compared, so `cache:go` is found but `go` is not.
        auto const at = std::find_if(known.begin(), known.end(),
                                     [&](Chosen const& c) { return c.name() == text; });
        if (at == known.end()) {
            return std::unexpected(norvo_tools::ToolError::bad_args(fmt::format(
                "unknown target `{}`: use agent:<id>, cache:<id> or worktrees:<id>", text)));
        }
        out.push_back(*at);
    }
    return out;
}

}  // namespace norvo_machine::tools::disk

/*
 * Finds the leftovers by fixed names and deletes them one by one. Places::of works out the paths,
 * remove tries each of them and collects a text for what really went, and clean_up prints those
 * texts. A step that finds nothing or fails adds no text and does not stop the next, so a repeated
 * run is quiet once everything is gone.
 */
#include "app/move/old_tray.hpp"

#include <fmt/format.h>

#include "lifecycle/launchd_reconcile.hpp"
#include "machine/pairing/pairing.hpp"
#include "platform/sys.hpp"

namespace norvo_app::move::old_tray {

namespace sys = norvo_platform::sys;
namespace fs = std::filesystem;

namespace {

// unlink removes a file or a link itself, never a folder, and follows no link.
bool delete_file(fs::path const& p) { return sys::unlink(p).has_value(); }

}  // namespace

Places Places::of(fs::path const& home, fs::path const& gui_lock, fs::path const& config) {
    Places out;
    out.plist = home / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
    out.program = home / ".local" / "bin" / "norvo-menubar";
    // A bare "gui.lock" has no parent and leaves lock empty, while "data/gui.lock" gives
    // "data/menubar.lock".
    if (gui_lock.has_parent_path()) {
        out.lock = gui_lock.parent_path() / "menubar.lock";
    }
    out.config = config;
    return out;
}

std::vector<std::string> remove(Places const& places, std::uint32_t uid, ToolPaths const& tools) {
    namespace launchd = norvo_lifecycle::launchd;
    std::vector<std::string> removed;
    // The property list decides whether launchctl runs at all. The bootout comes before the file
    // is deleted, and its result is ignored, so a job that was not loaded does not keep the file
    // in place.
    if (sys::lstat(places.plist)) {
        auto args = launchd::mutation_args(launchd::LaunchdScope::gui(uid),
                                           launchd::LaunchdOperation::bootout, label, std::nullopt);
        if (args) {
            (void)run_tool(tools.launchctl, *args);
        }
        if (delete_file(places.plist)) {
            removed.push_back(fmt::format("login item {}", label));
        }
    }
    if (delete_file(places.program)) {
        removed.push_back(places.program.string());
    }
    if (places.lock && delete_file(*places.lock)) {
        removed.emplace_back("menubar.lock");
    }
    for (auto const& client : norvo_machine::pairing::list(places.config)) {
        // The note must match exactly, including case. Each matching client is removed by its key
        // and adds its own text, so two pairings give two equal entries.
        if (client.note != "menubar") {
            continue;
        }
        auto gone = norvo_machine::pairing::remove(places.config, client.key);
        if (gone && *gone) {
            removed.emplace_back("its pairing in clients.allow");
        }
    }
    if (delete_file(places.config / key_file)) {
        removed.push_back(fmt::format("its key {}", key_file));
    }
    return removed;
}

void clean_up(Places const& places, std::uint32_t uid, ToolPaths const& tools, std::ostream& err) {
    for (auto const& text : remove(places, uid, tools)) {
        err << fmt::format("norvo-app: removed the old menu-bar program's {}\n", text);
    }
    err << std::flush;
}

}  // namespace norvo_app::move::old_tray

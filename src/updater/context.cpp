#include "updater/context.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "help/width.hpp"
#include "platform/facts.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"
#include "platform/sys_proc.hpp"
#include "update-macos/desktop.hpp"
#include "updater/files.hpp"

namespace norvo_updater {

namespace {

namespace desktop = norvo_update_macos::desktop;

// This process's facts as root's own, an ordinary owner's: root's home from the user database
// and nothing from the inherited environment.
class RootAsOwner final : public norvo_platform::FactsSource {
public:
    explicit RootAsOwner(std::filesystem::path home) : home_(std::move(home)) {}

    uid_t effective_uid() const override { return live().effective_uid(); }

    uid_t real_uid() const override { return live().real_uid(); }

    std::optional<std::string> env(std::string_view name) const override {
        return name == "HOME" ? std::optional(home_.native()) : std::nullopt;
    }

    std::optional<std::filesystem::path> user_home(uid_t uid) const override {
        return live().user_home(uid);
    }

    std::optional<std::filesystem::path> executable() const override { return live().executable(); }

    std::optional<std::filesystem::path> real_path(
        std::filesystem::path const& path) const override {
        return live().real_path(path);
    }

    std::string node_name() const override { return live().node_name(); }

    std::string arch() const override { return live().arch(); }

    norvo_platform::Os os() const override { return live().os(); }

private:
    static norvo_platform::FactsSource const& live() { return norvo_platform::live_facts_source(); }

    std::filesystem::path home_;
};

bool inside(std::filesystem::path const& folder, std::filesystem::path const& path) {
    auto const [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// As root the root checks have proven the live program root's, in folders only root can
// change: no person's desktop app can have placed it. Only under root's own home may it be
// the copy root's own app carries, and there the decision is an ordinary owner's.
std::optional<std::string> guard_as_root(std::filesystem::path const& live) {
    auto st = norvo_platform::sys::lstat(live);
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != 0) {
        return std::string(desktop::layout_unknown);
    }
    auto home = norvo_platform::sys::user_home(0);
    std::error_code ec;
    auto const real = std::filesystem::canonical(live, ec);
    if (!home || ec) {
        return std::string(desktop::layout_unknown);
    }
    auto const real_home = std::filesystem::weakly_canonical(*home, ec);
    if (ec) {
        return std::string(desktop::layout_unknown);
    }
    if (!inside(real_home, real)) {
        return std::nullopt;
    }
    auto facts = norvo_platform::Facts::make(std::nullopt, RootAsOwner(*home));
    if (!facts) {
        return std::string(desktop::layout_unknown);
    }
    facts->invoking = norvo_platform::Invoking::not_root();
    return desktop::guard_single_file_for(*facts, live);
}

}  // namespace

Context Context::system(std::ostream& out, std::ostream& err) {
    Context context;
    // Fixed folders: a root helper must not run what an inherited PATH names.
    context.tools.search_path = "/usr/bin:/bin:/usr/sbin:/sbin";
    context.tools.ps = "/bin/ps";
    context.tools.codesign = "/usr/bin/codesign";
    context.systemd_run = "/usr/bin/systemd-run";
    if (auto self = norvo_platform::sys::readlink("/proc/self/exe")) {
        context.self = std::move(*self);
    }
    context.out = &out;
    context.err = &err;
    context.help_width = norvo_help::terminal_width();
    context.as_root = norvo_platform::sys::geteuid() == 0;
    return context;
}

std::expected<std::uint64_t, std::string> Context::now() const {
    return unix_seconds ? unix_seconds() : unix_now();
}

std::optional<std::string> Context::guard_single_file(std::filesystem::path const& live) const {
    if (single_file_guard) {
        return single_file_guard(live);
    }
    if (as_root) {
        return guard_as_root(live);
    }
    auto facts = norvo_platform::Facts::make(std::nullopt);
    if (!facts) {
        return std::string(norvo_update_macos::desktop::layout_unknown);
    }
    return norvo_update_macos::desktop::guard_single_file_for(*facts, live);
}

}  // namespace norvo_updater

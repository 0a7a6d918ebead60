#include "updater/context.hpp"

#include "platform/facts.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"
#include "update-macos/desktop.hpp"
#include "updater/files.hpp"

namespace norvo_updater {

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
    auto facts = norvo_platform::Facts::make(std::nullopt);
    if (!facts) {
        return std::string(norvo_update_macos::desktop::layout_unknown);
    }
    return norvo_update_macos::desktop::guard_single_file_for(*facts, live);
}

}  // namespace norvo_updater

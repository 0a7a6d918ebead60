#include "app/gtk/seams.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace norvo_app::gtk {

std::expected<void, std::string> PolkitPresence::ask(std::string_view, std::chrono::seconds) {
    auto r = runner_.run("/usr/bin/pkcheck",
                         {"--action-id", "org.freedesktop.policykit.exec", "--process",
                          std::to_string(::getpid()), "--allow-user-interaction"},
                         std::nullopt);
    if (!r) {
        return std::unexpected(fmt::format("pkcheck: {}", r.error()));
    }
    if (*r != 0) {
        return std::unexpected(std::string("the person at the computer did not confirm"));
    }
    return {};
}

norvo_app_host::FolderPolicy inside_home(std::optional<std::filesystem::path> home) {
    return [home = std::move(home)](std::filesystem::path const& folder) {
        if (!home) {
            return false;
        }
        auto rel = folder.lexically_relative(*home);
        return !rel.empty() && *rel.begin() != "..";
    };
}

}  // namespace norvo_app::gtk

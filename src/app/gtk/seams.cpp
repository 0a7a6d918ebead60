#include "app/gtk/seams.hpp"

#include "eye-macos/presence.hpp"

namespace norvo_app::gtk {

std::expected<void, std::string> PolkitPresence::ask(std::string_view reason,
                                                     std::chrono::seconds limit) {
    return norvo_eye_macos::presence::ask(reason, limit);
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

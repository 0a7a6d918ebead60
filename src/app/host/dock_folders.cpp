/*
 * Builds the check that allows or refuses a folder by judging it against the configuration's read
 * ceiling.
 */
#include "app/host/dock.hpp"
#include "machine/toolbox/path_policy.hpp"

namespace norvo_app_host {

FolderPolicy machine_folders(std::filesystem::path config,
                             std::optional<std::filesystem::path> home) {
    // Worked out before the return, whose captures move `config` away.
    auto places = norvo_machine::tools::PathPlaces::of(home, config);
    return [config = std::move(config), places = std::move(places)](auto const& folder) {
        // Looked up anew for each folder; without a ceiling the folder is refused.
        auto ceiling = norvo_machine::tools::read_ceiling(config);
        return ceiling && norvo_machine::tools::judge(*ceiling, places, folder) ==
                              norvo_machine::tools::PathVerdict::allowed;
    };
}

}  // namespace norvo_app_host

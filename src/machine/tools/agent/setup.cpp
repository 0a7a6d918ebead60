#include "machine/tools/agent/setup.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace norvo_machine::tools::agent {

namespace {

// The Toolbox's own pause test, on its folder: the bridge lives inside the Toolbox, so holding
// the Toolbox itself would keep it alive for ever.
std::function<bool()> pause_test(std::optional<std::filesystem::path> const& folder) {
    if (!folder) {
        return [] { return false; };
    }
    return [file = *folder / "control.pause"] {
        struct stat st {};

        if (::stat(file.c_str(), &st) == 0) {
            return true;
        }
        return errno != ENOENT && errno != ENOTDIR;
    };
}

}  // namespace

std::shared_ptr<AgentTools> install(Toolbox const& toolbox, Setup setup) {
    agents::Agents cache({.home = toolbox.home()});
    bridge::Bridge bridge({.executor = std::move(setup.executor),
                           .agents = cache,
                           .start_egress = std::move(setup.start_egress),
                           .temporary = std::move(setup.temporary),
                           .hidden = std::move(setup.hidden),
                           .paused = pause_test(toolbox.machine_folder())});
    auto tools = std::make_shared<AgentTools>(std::move(bridge));
    if (!toolbox.set_agents(tools)) {
        return nullptr;
    }
    return tools;
}

}  // namespace norvo_machine::tools::agent

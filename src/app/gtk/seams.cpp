#include "app/gtk/seams.hpp"

#include "machine/agents/probe.hpp"

namespace norvo_app::gtk {

std::expected<void, std::string> PolkitPresence::ask(std::string_view, std::chrono::seconds) {
    // The machine asks polkit about this process when it is asked for a challenge: a question
    // asked here would be only this process's word, and the person would be asked twice.
    return {};
}

norvo_app_host::InstalledAgents::Look ShellAgents::look(norvo_agent_catalog::Preset const& preset,
                                                        bool fresh) {
    std::shared_ptr<norvo_machine::agents::Found const> found;
    {
        std::lock_guard lock(mutex_);
        found = found_;
    }
    if (!found || fresh) {
        // The shell runs outside the lock: a slow login script holds up no other look.
        auto probe =
            norvo_machine::agents::shell_probe(norvo_machine::agents::ProbeOptions::defaults());
        found = std::make_shared<norvo_machine::agents::Found const>(
            norvo_machine::agents::look(probe ? probe->path : std::nullopt, home_));
        std::lock_guard lock(mutex_);
        found_ = found;
    }
    std::string const id(preset.id);
    if (auto it = found->installed.find(id); it != found->installed.end()) {
        return it->second;
    }
    if (auto it = found->problems.find(id); it != found->problems.end()) {
        return it->second;
    }
    return std::nullopt;
}

}  // namespace norvo_app::gtk

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machine/agents/agents.hpp"
#include "machine/bridge/bridge.hpp"
#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/services.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "tools/agent.hpp"

/// The agent tools: agent_list, agent_prompt, agent_sessions and agent_cancel.
namespace norvo_machine::tools::agent {

/// The coding agents as the Toolbox holds them: the installed-agent cache and the bridge.
class AgentTools : public tools::Agents {
public:
    explicit AgentTools(bridge::Bridge bridge);

    /// Whether, by the cached look, a drivable agent that `ceiling` allows is installed.
    bool promptable(norvo_tools::gate::Ceiling const& ceiling) const override;
    void refresh() override;
    /// By the cached look; worked out again only when the look changed.
    std::vector<std::filesystem::path> program_folders() const override;
    /// By the cached look; a new pointer only when the look changed.
    std::shared_ptr<tools::LoginShell const> login_shell() const override;

    bridge::Bridge const& bridge() const { return bridge_; }

private:
    bridge::Bridge bridge_;

    struct Folders {
        agents::FoundPtr of;
        std::vector<std::filesystem::path> folders;
        agents::FoundPtr login_of;
        std::shared_ptr<tools::LoginShell const> login;
    };

    mutable std::mutex folders_mutex_;
    mutable Folders folders_;
};

/// The installed agent tools of `toolbox`, or null.
std::shared_ptr<AgentTools> of(Toolbox const& toolbox);

/// The installed agents, looked up on the blocking pool; an empty look when there is no lookup
/// or the job fails.
boost::asio::awaitable<agents::FoundPtr> found(Toolbox const& toolbox);

/// The folder an agent works in when a prompt names none:
/// `<temporary>/norvo-<euid>/norvo-agents/<id>`.
std::filesystem::path own_folder(bridge::Bridge const& bridge, std::string_view id);

boost::asio::awaitable<norvo_tools::agent::AgentListOut> agent_list(Toolbox const& toolbox);

norvo_tools::agent::AgentSessionsOut agent_sessions(Toolbox const& toolbox,
                                                    norvo_tools::agent::AgentSessions const& in);

std::expected<norvo_tools::agent::AgentCancelOut, norvo_tools::ToolError> agent_cancel(
    Toolbox const& toolbox, Cx const& cx, std::uint64_t task);

boost::asio::awaitable<std::expected<norvo_tools::agent::AgentPromptOut, norvo_tools::ToolError>>
agent_prompt(Toolbox toolbox, Cx const& cx, norvo_tools::agent::AgentPrompt in);

}  // namespace norvo_machine::tools::agent

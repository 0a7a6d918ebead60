#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent-catalog/preset.hpp"
#include "exec/sandbox/command.hpp"
#include "machine/agents/agents.hpp"
#include "machine/bridge/egress.hpp"
#include "machine/bridge/run.hpp"
#include "machine/tasks/tasks.hpp"
#include "tools/agent.hpp"
#include "tools/tool_error.hpp"

namespace norvo_machine::bridge {

/// A progress sink: takes one compact JSON event.
using Sink = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

/// Wraps a program in the sandbox of a profile; the default is the sandbox helper.
using Wrap = std::function<std::expected<norvo_exec::SpawnSpec, norvo_exec::sandbox::SandboxError>(
    norvo_exec::sandbox::Profile const&, std::string const& program,
    std::vector<std::string> const& args)>;

/// What the bridge is built with; the service fills it once.
struct BridgeOptions {
    /// Where followers run.
    boost::asio::any_io_executor executor{};
    /// The installed-agent cache the Toolbox's lookup reads and refreshes.
    std::optional<agents::Agents> agents{};
    /// Starts a run's egress proxy. Empty: every launch fails to start its proxy.
    StartEgress start_egress{};
    /// Empty: `sandbox::command` with the live host.
    Wrap wrap{};
    /// The environment every run starts from. None: the base child environment of the moment.
    std::optional<norvo_exec::Env> base_env{};
    /// The system's temporary folder (`$TMPDIR` or /tmp); agent folders live in its private
    /// `norvo-<euid>`.
    std::filesystem::path temporary = "/tmp";
    /// Folders the sandbox covers from sight: the machine's config folders, whose control
    /// socket a run must not reach.
    std::vector<std::filesystem::path> hidden{};
    /// Whether the owner's pause is in force.
    std::function<bool()> paused{};
    std::function<std::chrono::steady_clock::time_point()> now{};
};

/// One prompt request, owned by the bridge once handed over.
struct Start {
    std::filesystem::path program;
    std::vector<std::string> args{};
    std::filesystem::path cwd;
    /// The run's private folder `<temporary>/norvo-<euid>/norvo-agent-<task>`, made by the launch.
    std::filesystem::path run_folder;
    std::vector<std::filesystem::path> runtime_dirs{};
    std::string prompt;
    std::filesystem::path home;
    std::optional<std::string> path{};
    norvo_agent_catalog::Preset const* preset = nullptr;
    norvo_agent_catalog::BridgeSpec const* bridge = nullptr;
    std::uint64_t task = 0;
    Sink sink{};
    norvo_tools::agent::Tier tier = norvo_tools::agent::Tier::text_only;
    bool sealed = false;
    tasks::Tasks* tasks = nullptr;
};

/// The agent runs by task id and each agent's last sign-in; copies share one registry.
class Bridge {
public:
    explicit Bridge(BridgeOptions options);

    /// Whether a registered run belongs to `agent`.
    bool busy(std::string_view agent) const;

    /// Whether `task` is a registered run.
    bool owns(std::uint64_t task) const;

    /// The agent's sign-in as its last ended run showed it; `unknown` when none did.
    norvo_tools::agent::SignIn sign_in(std::string_view agent) const;

    /// Records a run's end: `done` stores ok, a signed-out failure stores signed_out.
    void saw_sign_in(std::string_view agent, RunOutcome outcome, bool signed_out) const;

    /// Registers the run (refused with `busy` while the agent answers another prompt) and
    /// launches it; the watch on which its end will be published, or the launch's error (the
    /// run is then no longer registered).
    std::expected<std::shared_ptr<EndWatch>, norvo_tools::ToolError> start(Start start) const;

    /// Removes a run from the registry; the follower calls it at the end of a run.
    void forget(std::uint64_t task) const;

    /// `<temporary>/norvo-<euid>`, the private folder of agent folders.
    std::filesystem::path private_folder() const;

    /// The temporary folder the bridge was built with.
    std::filesystem::path const& temporary() const;

    std::optional<agents::Agents> const& agents() const;

    struct State;

private:
    std::expected<void, norvo_tools::ToolError> launch(Start start, RunPtr run) const;

    std::shared_ptr<State> state_;
};

}  // namespace norvo_machine::bridge

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the agent tools: agent_list, agent_prompt, agent_sessions, agent_cancel.
namespace norvo_tools::agent {

/// How far a prompted agent may act, lowest first.
enum class Tier { text_only, read_only };

/// How the machine drives an agent program.
enum class Protocol { headless_json, acp, pty_only };

/// An agent's sign-in as the last ended run showed it.
enum class SignIn { ok, signed_out, unknown };

/// How a run stands when agent_prompt returns.
enum class RunState { running, done, failed, stopped, paused };

/// Why a failed run has no answer, when the agent said so.
enum class FailReason { signed_out };

struct AgentRow {
    std::string id;
    std::string name;
    Protocol protocol = Protocol::headless_json;
    bool installed = false;
    Tier tier = Tier::text_only;
    bool resume = false;
    bool busy = false;
    SignIn sign_in = SignIn::unknown;
};

struct AgentSession {
    std::string agent;
    std::string session;
    std::optional<std::string> cwd{};
    std::uint64_t updated = 0;
};

struct AgentListOut {
    std::vector<AgentRow> agents{};
    std::optional<std::string> default_agent{};  // JSON key `default`
};

struct AgentList {
    static ToolFacts const tool;
    using Output = AgentListOut;
};

struct AgentSessionsOut {
    std::vector<AgentSession> sessions{};
};

struct AgentSessions {
    static ToolFacts const tool;
    using Output = AgentSessionsOut;

    std::optional<std::string> agent{};
    std::optional<std::uint32_t> limit{};
};

struct AgentPromptOut {
    std::uint64_t task = 0;
    std::string agent;
    RunState state = RunState::running;
    std::optional<std::string> session{};
    std::optional<std::string> text{};
    Tier tier = Tier::text_only;
    std::optional<std::string> error{};
    std::optional<FailReason> reason{};
};

struct AgentPrompt {
    static ToolFacts const tool;
    using Output = AgentPromptOut;

    std::optional<std::string> agent{};
    std::string prompt;
    std::optional<std::string> session{};
    std::optional<std::string> cwd{};
    std::optional<Tier> tier{};
    std::optional<std::uint32_t> wait_secs{};
};

struct AgentCancelOut {
    std::uint64_t task = 0;
    bool stopping = false;
};

struct AgentCancel {
    static ToolFacts const tool;
    using Output = AgentCancelOut;

    std::uint64_t task = 0;
};

}  // namespace norvo_tools::agent

NORVO_TOOLS_CHOICE(norvo_tools::agent::Tier);
NORVO_TOOLS_CHOICE(norvo_tools::agent::Protocol);
NORVO_TOOLS_CHOICE(norvo_tools::agent::SignIn);
NORVO_TOOLS_CHOICE(norvo_tools::agent::RunState);
NORVO_TOOLS_CHOICE(norvo_tools::agent::FailReason);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentRow);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentSession);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentList);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentListOut);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentSessions);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentSessionsOut);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentPrompt);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentPromptOut);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentCancel);
NORVO_TOOLS_RECORD(norvo_tools::agent::AgentCancelOut);

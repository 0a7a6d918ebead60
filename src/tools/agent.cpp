/*
 * Describes the agent tools to the rest of the program as data: what each tool is, which words its
 * enums use on the wire, and how its argument and answer structs map to JSON keys. The ToolFacts
 * objects are what the catalogue points at for listing tools and looking up their risk. The
 * Choices and Record specialisations supply the keys, words and help texts, and the macros at the
 * end define the code for each described type. No agent is run here; limits and defaults appear as
 * text for the caller, so a number changed here must also change where it is applied.
 */
#include "tools/agent.hpp"

#include "tools/detail/record.hpp"

namespace norvo_tools::agent {

using norvo_wire::Risk;

// The initialisers are positional, and the first four are all strings (name, title, description,
// version), so two swapped ones still compile. The name is the key that find() and risk_of()
// compare, which makes it part of the interface. Listing only reads, hence Risk::Read.
ToolFacts const AgentList::tool{
    "agent_list",
    "List agents",
    "The AI agent programs (Claude Code, Codex) installed on the machine that may be prompted, "
    "each with its id, how far it may act, and whether it is busy.",
    "0.1.13",
    30,
    true,
    Risk::Read};

// Risk::Agent sets this apart from the two tools that only read. The 260 lies above the 240
// seconds that `wait_secs` documents as its most, so raising that limit means looking at this
// number too.
ToolFacts const AgentPrompt::tool{
    "agent_prompt",
    "Prompt an agent",
    "Sends a prompt to an AI agent program on the machine and returns its answer and a session "
    "id to continue. Long runs return a task to follow.",
    "0.1.13",
    260,
    true,
    Risk::Agent};

// The ids listed here feed `session` of agent_prompt, so the two tools must mean the same thing by
// a session id.
ToolFacts const AgentSessions::tool{
    "agent_sessions",
    "List agent sessions",
    "Recent sessions of the AI agent programs on the machine, newest first, with the id "
    "agent_prompt takes to continue one.",
    "0.1.13",
    30,
    true,
    Risk::Read};

// Carries the same risk as agent_prompt, though it only ends a run. It undoes nothing: files read
// or answers given before the stop remain.
ToolFacts const AgentCancel::tool{
    "agent_cancel",
    "Stop an agent run",
    "Stops a running agent_prompt by its task. What the agent did until then stays done.",
    "0.1.13",
    15,
    true,
    Risk::Agent};

}  // namespace norvo_tools::agent

namespace norvo_tools::detail {

using namespace norvo_tools::agent;

// An entry holds a word and its help text but no enumerator, so position is the only link to the
// enum: entry 0 is Tier::text_only, entry 1 is Tier::read_only. Keep both lists in the same order.
// The order is also a promise in the text, lowest reach first, so a new tier goes in by how far it
// reaches and not simply at the end.
template <>
struct Choices<Tier> {
    static constexpr std::string_view name = "Tier";
    // Adjacent literals join with nothing between them, so each piece brings its own space or line
    // break; a dropped trailing space fuses two words in the published text.
    static constexpr std::string_view description =
        "How far a prompted agent may act on the machine, lowest first. The ceiling's "
        "`agents.tier` is\nthe most; a call may ask for less.\n\nThere is no tier that writes or "
        "runs commands (owner, 2026-11-25: \"No, text only\"): a shell\ncan read the agent's own "
        "sign-in, and a written file in a project (`.claude/settings.json`,\n`.git/hooks`, "
        "`.mcp.json`) runs code in the owner's next session of their own.";
    static constexpr Choice values[] = {
        {"text_only", "Answers in words; any attempt to use a tool ends the run (`tool_refused`)."},
        {"read_only", "May read files in its folder; changes nothing and runs no commands."},
    };
};

// Two of the three words are published although their text says they are not driven yet, so a row
// may name a protocol without that meaning a prompt can reach it.
template <>
struct Choices<Protocol> {
    static constexpr std::string_view name = "Protocol";
    static constexpr std::string_view description =
        "How the machine talks to an agent program (the manifest's `bridge.protocol`).";
    static constexpr Choice values[] = {
        {"headless_json",
         "The prompt on standard input, an event stream of JSON lines back, with a session id."},
        {"acp", "The Agent Client Protocol. Not driven yet."},
        {"pty_only", "A terminal only: no events, sessions or resume. Not driven yet."},
    };
};

// This is a memory of the last ended run, not a live check: an agent signed in again a minute ago
// can still show `signed_out` until another run of it ends.
template <>
struct Choices<SignIn> {
    static constexpr std::string_view name = "SignIn";
    static constexpr std::string_view description =
        "The agent's sign-in as this machine last saw a run of it end.";
    static constexpr Choice values[] = {
        {"ok", "The last run reached the agent's vendor."},
        {"signed_out",
         "The last run failed for its sign-in (`reason: signed_out`); prompting it again fails "
         "the\nsame way until its owner signs it in on the machine."},
        {"unknown", "No run of it has ended since norvo started, or the machine does not say."},
    };
};

// Only `running` leaves the task open. With the default wait of 50 seconds, a run that needs 90
// comes back as `running` at 50 and is then followed through `task_output`; one that needs 20
// comes back as `done` with its text.
template <>
struct Choices<RunState> {
    static constexpr std::string_view name = "RunState";
    static constexpr std::string_view description = "How a run stands when `agent_prompt` returns.";
    static constexpr Choice values[] = {
        {"running", "Still going after `wait_secs`."},
        {"done", "Answered."},
        {"failed", "The program ended without an answer; `error` says why."},
        {"stopped", "Stopped by `agent_cancel`, `task_stop` or the deadline."},
        {"paused", "The owner paused the machine."},
    };
};

// One word so far, for a failure the agent reports in a field of its own. Other failures leave
// `reason` out and explain themselves in `error`, so a caller must cope with a failed run that has
// no reason.
template <>
struct Choices<FailReason> {
    static constexpr std::string_view name = "FailReason";
    static constexpr std::string_view description =
        "Why a `failed` run has no answer, when the agent program said so in a field of its "
        "own\noutput rather than only in words.";
    static constexpr Choice values[] = {
        {"signed_out",
         "The agent program is not signed in on the machine, or its sign-in expired and it "
         "could\nnot renew it. Retrying does not help: its owner signs it in on that machine."},
    };
};

// `sign_in` is the one field here that is not required. AgentRow starts it at SignIn::unknown, the
// word whose text also covers a machine that does not say.
template <>
struct Record<AgentRow> {
    static constexpr std::string_view name = "AgentRow";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("id", &AgentRow::id, Use::required, "Catalog id: pass it as `agent`."),
        field("name", &AgentRow::name, Use::required, "The product name."),
        field("protocol", &AgentRow::protocol, Use::required),
        field("installed", &AgentRow::installed, Use::required,
              "Its program is installed on this machine."),
        field("tier", &AgentRow::tier, Use::required, "The most a prompt to it may do here."),
        field("resume", &AgentRow::resume, Use::required,
              "A run can be continued by passing back its `session`."),
        field("busy", &AgentRow::busy, Use::required,
              "A run of it is going on; another prompt answers `busy` until it ends."),
        field("sign_in", &AgentRow::sign_in, Use::defaulted,
              "Its sign-in as the last run of it showed."),
    };
};

// `cwd` is left out when the folder is not known, so a reader must not take its absence for an
// empty path. `updated` counts seconds, not milliseconds.
template <>
struct Record<AgentSession> {
    static constexpr std::string_view name = "AgentSession";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("agent", &AgentSession::agent, Use::required),
        field("session", &AgentSession::session, Use::required,
              "Pass it as `session` to `agent_prompt`."),
        field("cwd", &AgentSession::cwd, Use::optional, "The folder it ran in, when known.",
              Out::unless_empty),
        field("updated", &AgentSession::updated, Use::required, "Last activity, unix seconds."),
    };
};

// An empty tuple means no keys at all; the static `tool` member is not an argument and so is not
// listed.
template <>
struct Record<AgentList> {
    static constexpr std::string_view name = "AgentList";
    static constexpr std::string_view description = "No arguments.";
    static inline auto const fields = std::tuple{};
};

// The JSON key and the member differ for `default`, because that word is reserved in C++. Renaming
// the member is harmless to callers, renaming the string is not.
template <>
struct Record<AgentListOut> {
    static constexpr std::string_view name = "AgentListOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("agents", &AgentListOut::agents, Use::required,
              "The agents this machine's owner lets be prompted, in catalog order."),
        field("default", &AgentListOut::default_agent, Use::optional,
              "The agent a prompt without `agent` goes to; absent when none is installed.",
              Out::unless_empty),
    };
};

// Both members are std::optional, so an absent `limit` stays distinct from a given 0; the
// documented 20 stands for the absent case.
template <>
struct Record<AgentSessions> {
    static constexpr std::string_view name = "AgentSessions";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("agent", &AgentSessions::agent, Use::defaulted,
              "Catalog id. Absent: every agent `agent_list` shows."),
        field("limit", &AgentSessions::limit, Use::defaulted,
              "At most this many, newest first (default 20, at most 200)."),
    };
};

template <>
struct Record<AgentSessionsOut> {
    static constexpr std::string_view name = "AgentSessionsOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("sessions", &AgentSessionsOut::sessions, Use::required),
    };
};

// Only `prompt` must be given. An absent `agent` means the one agent_list reports as `default`,
// and an absent `cwd` means one fixed folder per agent, which is what lets a later call with
// `session` find its conversation. `tier` can only lower the reach: where the row says
// `read_only`, a call may ask for `text_only`, and the answer's `tier` shows what the run had.
template <>
struct Record<AgentPrompt> {
    static constexpr std::string_view name = "AgentPrompt";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("agent", &AgentPrompt::agent, Use::defaulted,
              "Catalog id from `agent_list`. Absent: the machine's default agent."),
        field("prompt", &AgentPrompt::prompt, Use::required,
              "What to ask, at most 16 KiB. The agent reads it as an instruction."),
        field("session", &AgentPrompt::session, Use::defaulted,
              "A `session` from an earlier answer, to continue that conversation."),
        field("cwd", &AgentPrompt::cwd, Use::defaulted,
              "Folder the agent works in. Absent: the agent's own folder on the machine, the "
              "same for\nevery prompt, so a `session` continues there."),
        field("tier", &AgentPrompt::tier, Use::defaulted,
              "Ask for less than the machine allows; never more."),
        field("wait_secs", &AgentPrompt::wait_secs, Use::defaulted,
              "Seconds to wait for the answer (default 50, at most 240). A run still going then "
              "keeps\ngoing: follow it with `task_output` on `task`."),
    };
};

// Which optional keys appear depends on `state`: a `done` run brings `text`, a `failed` one brings
// `error` and perhaps `reason`, and a `running` one may have neither yet. `task`, `agent`, `state`
// and `tier` are there in each case, so the caller can always follow or stop the run.
template <>
struct Record<AgentPromptOut> {
    static constexpr std::string_view name = "AgentPromptOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &AgentPromptOut::task, Use::required,
              "The run's task: `task_output` reads it, `agent_cancel` stops it."),
        field("agent", &AgentPromptOut::agent, Use::required, "The agent that answered."),
        field("state", &AgentPromptOut::state, Use::required),
        field("session", &AgentPromptOut::session, Use::optional,
              "Pass it back as `session` to continue.", Out::unless_empty),
        field("text", &AgentPromptOut::text, Use::optional, "The agent's final answer.",
              Out::unless_empty),
        field("tier", &AgentPromptOut::tier, Use::required, "The tier the run had."),
        field("error", &AgentPromptOut::error, Use::optional,
              "Why there is no answer, when `state` is `failed`.", Out::unless_empty),
        field("reason", &AgentPromptOut::reason, Use::optional,
              "The kind of failure, when the agent's own output names one.", Out::unless_empty),
    };
};

template <>
struct Record<AgentCancel> {
    static constexpr std::string_view name = "AgentCancel";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &AgentCancel::task, Use::required, "The `task` of an `agent_prompt` answer."),
    };
};

// `stopping` confirms the request, not the end. A caller that needs the run to be over has to look
// at `task_output` afterwards.
template <>
struct Record<AgentCancelOut> {
    static constexpr std::string_view name = "AgentCancelOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &AgentCancelOut::task, Use::required),
        field("stopping", &AgentCancelOut::stopping, Use::required,
              "The run was asked to stop; `task_output` shows when it has."),
    };
};

}  // namespace norvo_tools::detail

// These lines stand at global scope, hence the full names, and after the specialisations they rely
// on. Each has its counterpart in agent.hpp (NORVO_TOOLS_CHOICE or NORVO_TOOLS_RECORD), so a new
// type needs three things: its table above, the line in the header and the line here.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::agent::Tier)
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::agent::Protocol)
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::agent::SignIn)
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::agent::RunState)
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::agent::FailReason)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentRow)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentSession)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentList)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentListOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentSessions)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentSessionsOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentPrompt)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentPromptOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentCancel)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::agent::AgentCancelOut)

/*
 * Lists the coding agents a machine can drive, starts prompts on them, lists their resumable
 * sessions and cancels their runs. Each tool reads the ceiling or the installed-agent look from
 * the Toolbox, and the bridge carries out and tracks the runs. A prompt passes its argument,
 * policy, tier and folder checks before the bridge starts it, then waits a limited time; a run
 * that takes longer goes on under its task id, which the cancel tool accepts. Folder and
 * login-shell answers are memoized under one mutex, keyed by the look they came from.
 */
#include "machine/tools/agent/agent_tools.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "agent-catalog/preset.hpp"
#include "base/white_space.hpp"
#include "machine/bridge/rules.hpp"
#include "machine/bridge/run_folder.hpp"
#include "machine/tools/arms/arms.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tools::agent {

namespace fs = std::filesystem;
namespace net = boost::asio;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::agent::Tier;
namespace ta = norvo_tools::agent;

namespace {

// Counted in bytes, not characters.
constexpr std::size_t prompt_max = 16384;
// The waits are in seconds.
constexpr std::uint32_t wait_max = 240;
constexpr std::uint32_t wait_default = 50;
constexpr std::string_view no_table = "this machine program keeps no tasks here";

std::string tier_name(Tier t) { return t == Tier::read_only ? "read_only" : "text_only"; }

// No allow list lets every id through, while an empty list lets none through.
bool allowed_by(norvo_tools::gate::AgentsCeiling const& policy, std::string_view id) {
    return !policy.allow ||
           std::find(policy.allow->begin(), policy.allow->end(), id) != policy.allow->end();
}

// The predicate holds its own reference to the look, so it stays usable after the caller's pointer
// is gone; a null look counts as nothing installed.
auto installed_in(agents::FoundPtr const& found) {
    return [found](std::string_view id) {
        return found && found->installed.contains(std::string(id));
    };
}

// The tier a listed agent runs at: read_only when offered and allowed, else text_only when
// offered.
std::optional<Tier> listed_tier(bridge::BridgeSpec const& spec, bool read_only) {
    if (read_only && spec.read_only) {
        return Tier::read_only;
    }
    if (spec.text_only) {
        return Tier::text_only;
    }
    return std::nullopt;
}

ta::RunState state_of(bridge::RunOutcome o) {
    switch (o) {
        case bridge::RunOutcome::done:
            return ta::RunState::done;
        case bridge::RunOutcome::failed:
            return ta::RunState::failed;
        case bridge::RunOutcome::stopped:
            return ta::RunState::stopped;
        case bridge::RunOutcome::paused:
            return ta::RunState::paused;
    }
    // Reached only by a value outside the enumerators, which is reported as a failure.
    return ta::RunState::failed;
}

// The arguments are taken by value so that the coroutine owns them while suspended. The flag is
// read when the coroutine runs, so text that comes after the prompt has answered is dropped.
net::awaitable<void> forward(std::shared_ptr<std::atomic<bool>> open, Cx::Sink inner,
                             std::string text) {
    if (open->load(std::memory_order_acquire)) {
        co_await (*inner)(std::move(text));
    }
}

}  // namespace

AgentTools::AgentTools(bridge::Bridge bridge) : bridge_(std::move(bridge)) {}

// All three conditions must hold for the same agent: allowed, offering a usable tier, and
// installed. Without a cached look the answer is false, and no lookup is awaited here.
bool AgentTools::promptable(norvo_tools::gate::Ceiling const& ceiling) const {
    auto const& cache = bridge_.agents();
    auto found = cache ? cache->cached() : nullptr;
    if (!found) {
        return false;
    }
    bool read_only = bridge::read_only_allowed(ceiling.agents);
    for (auto const& c : bridge::drivable()) {
        if (allowed_by(ceiling.agents, c.preset->id) && listed_tier(*c.bridge, read_only) &&
            found->installed.contains(std::string(c.preset->id))) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> AgentTools::program_folders() const {
    auto const& cache = bridge_.agents();
    auto found = cache ? cache->cached() : nullptr;
    std::lock_guard lock(folders_mutex_);
    // Looks are compared by pointer, not by content. Holding the old look in `of` keeps its
    // address from being reused, so a new look can't be taken for it. With no look yet, both sides
    // are null and the empty list is returned.
    if (found != folders_.of) {
        folders_.of = found;
        folders_.folders.clear();
        static agents::Found const none;
        for (auto const& [id, installed] : (found ? *found : none).installed) {
            std::error_code ec;
            auto real = fs::canonical(installed.path, ec);
            // A program whose path no longer resolves is left out, and the others are still
            // listed.
            if (ec) {
                continue;
            }
            // Only the first runtime folder is kept, and it goes before the program's own path.
            // `real` is moved last because this call still reads it.
            auto dirs = bridge::runtime_dirs(real, std::nullopt, fs::path("/"));
            if (!dirs.empty()) {
                folders_.folders.push_back(std::move(dirs.front()));
            }
            folders_.folders.push_back(std::move(real));
        }
    }
    return folders_.folders;
}

std::shared_ptr<tools::LoginShell const> AgentTools::login_shell() const {
    auto const& cache = bridge_.agents();
    auto found = cache ? cache->cached() : nullptr;
    if (!found) {
        return nullptr;
    }
    std::lock_guard lock(folders_mutex_);
    // This has its own key beside `of`: with a shared one, whichever of the two methods ran first
    // after a new look would make the other keep its old answer.
    if (found != folders_.login_of) {
        folders_.login_of = found;
        folders_.login =
            std::make_shared<tools::LoginShell const>(tools::LoginShell{found->path, found->vars});
    }
    return folders_.login;
}

void AgentTools::refresh() {
    if (auto const& cache = bridge_.agents()) {
        cache->refresh();
    }
}

// Null both when the Toolbox holds no agents and when it holds another implementation of them.
std::shared_ptr<AgentTools> of(Toolbox const& toolbox) {
    return std::dynamic_pointer_cast<AgentTools>(toolbox.agents());
}

// The result is never a null pointer, which is why the callers use `look->` without a test.
net::awaitable<agents::FoundPtr> found(Toolbox const& toolbox) {
    auto tools = of(toolbox);
    auto empty = std::make_shared<agents::Found const>();
    if (!tools || !tools->bridge().agents()) {
        co_return empty;
    }
    // The job captures this copy, so it does not depend on the coroutine's locals or on the tools
    // object.
    auto cache = *tools->bridge().agents();
    auto job =
        blocking(toolbox.blocking_executor(),
                 [cache]() -> std::expected<agents::FoundPtr, ToolError> { return cache.found(); });
    auto ran = co_await std::move(job);
    // Tested from the outside in, since each level may be read only once the one before holds: the
    // job ran, it returned a value, and that value is not null.
    if (!ran || !*ran || !**ran) {
        co_return empty;
    }
    co_return std::move(**ran);
}

// This only builds the path; `agent_prompt` creates the folder when it needs it.
fs::path own_folder(bridge::Bridge const& bridge, std::string_view id) {
    return bridge.private_folder() / "norvo-agents" / std::string(id);
}

net::awaitable<ta::AgentListOut> agent_list(Toolbox const& toolbox) {
    auto ceiling = toolbox.ceiling();
    auto look = co_await found(toolbox);
    auto tools = of(toolbox);
    // This refers into `ceiling`, so that local must live as long as the loop; one ceiling then
    // governs the whole list.
    auto const& policy = ceiling->agents;
    bool read_only = bridge::read_only_allowed(policy);
    ta::AgentListOut out;
    for (auto const& c : bridge::drivable()) {
        if (!allowed_by(policy, c.preset->id)) {
            continue;
        }
        // An allowed agent can still drop out here, for example when it offers only `read_only`
        // and the policy does not permit that tier. One that is merely not installed stays in the
        // list, with `installed` false.
        auto tier = listed_tier(*c.bridge, read_only);
        if (!tier) {
            continue;
        }
        std::string id(c.preset->id);
        out.agents.push_back(ta::AgentRow{
            .id = id,
            .name = std::string(c.preset->name),
            .protocol = ta::Protocol::headless_json,
            .installed = look->installed.contains(id),
            .tier = *tier,
            .resume = c.bridge->resume.has_value(),
            .busy = tools && tools->bridge().busy(id),
            .sign_in = tools ? tools->bridge().sign_in(id) : ta::SignIn::unknown,
        });
    }
    // When no agent can be chosen, `default_agent` is left unset and the list is still returned.
    if (auto chosen = bridge::choose(policy, std::nullopt, installed_in(look))) {
        out.default_agent = std::string(chosen->preset->id);
    }
    co_return out;
}

ta::AgentSessionsOut agent_sessions(Toolbox const& toolbox, ta::AgentSessions const& in) {
    std::uint32_t limit = in.limit.value_or(20);
    // A limit of 0 becomes 1, and 1000 becomes 200.
    limit = std::clamp<std::uint32_t>(limit, 1, 200);
    auto ceiling = toolbox.ceiling();
    ta::AgentSessionsOut out;
    auto index = toolbox.sessions();
    if (!index) {
        return out;
    }
    auto drivable = bridge::drivable();
    for (auto const& row : index->rows()) {
        auto const& agent = row.vendor;
        if (!allowed_by(ceiling->agents, agent) || (in.agent && *in.agent != agent)) {
            continue;
        }
        auto preset = std::find_if(drivable.begin(), drivable.end(),
                                   [&](auto const& c) { return c.preset->id == agent; });
        // Sessions of an agent that can't resume are of no use to a later prompt, so they are left
        // out.
        if (preset == drivable.end() || !preset->bridge->resume) {
            continue;
        }
        std::string session = row.session;
        // The mask test finds a UTF-8 continuation byte, where a cut would fall inside a
        // character. A 60-byte name is cut at byte 24, leaving bytes 24 to 59 as the id.
        if (agent == "codex") {
            // A rollout file is named by its time and then its 36-byte thread id.
            if (session.size() < 36 ||
                (static_cast<unsigned char>(session[session.size() - 36]) & 0xC0) == 0x80) {
                continue;
            }
            session = session.substr(session.size() - 36);
        }
        // Tested after the cut above, so that it judges the id that is handed out.
        if (!bridge::session_ok(session)) {
            continue;
        }
        out.sessions.push_back(
            {.agent = agent, .session = session, .cwd = row.cwd, .updated = row.modified});
    }
    // Newest first, with ties in index order. The sort must come before the trim, or the limit
    // would keep the wrong rows.
    std::stable_sort(out.sessions.begin(), out.sessions.end(),
                     [](auto const& a, auto const& b) { return a.updated > b.updated; });
    // Without this test, `resize` would pad a short list with empty rows.
    if (out.sessions.size() > limit) {
        out.sessions.resize(limit);
    }
    return out;
}

std::expected<ta::AgentCancelOut, ToolError> agent_cancel(Toolbox const& toolbox, Cx const& cx,
                                                          std::uint64_t task) {
    if (!cx.tasks) {
        return std::unexpected(ToolError{ErrorCode::failed, std::string(no_table)});
    }
    auto tools = of(toolbox);
    // Ownership is checked before the stop, so this tool can't end a task that is not an agent
    // run.
    if (!tools || !tools->bridge().owns(task)) {
        return std::unexpected(ToolError{
            ErrorCode::not_found, fmt::format("task {} is not an agent run going on here", task)});
    }
    if (auto stopped = cx.tasks->stop(task); !stopped) {
        return std::unexpected(task::task_err(stopped.error()));
    }
    // The stop has been asked for; the run may still be winding down.
    return ta::AgentCancelOut{.task = task, .stopping = true};
}

// `toolbox` and `in` are copied into the coroutine, but `cx` is a reference, so the caller must
// keep it alive until the coroutine ends.
net::awaitable<std::expected<ta::AgentPromptOut, ToolError>> agent_prompt(Toolbox toolbox,
                                                                          Cx const& cx,
                                                                          ta::AgentPrompt in) {
    if (!cx.tasks) {
        co_return std::unexpected(ToolError{ErrorCode::failed, std::string(no_table)});
    }
    if (!cx.task) {
        co_return std::unexpected(ToolError::bad_args(
            "agent_prompt needs the task id the server's task record gives it"));
    }
    auto const task = *cx.task;
    // 16384 bytes pass and 16385 do not. Trimming serves only to refuse a blank prompt; the agent
    // gets the text with its white space.
    if (in.prompt.size() > prompt_max || norvo_base::trim_space(in.prompt).empty()) {
        co_return std::unexpected(
            ToolError::bad_args(fmt::format("give a `prompt` of 1 to {} bytes", prompt_max)));
    }
    // Zero is accepted: the call then starts the run and answers without waiting.
    auto const wait = in.wait_secs.value_or(wait_default);
    if (wait > wait_max) {
        co_return std::unexpected(
            ToolError::bad_args(fmt::format("`wait_secs` is at most {}", wait_max)));
    }
    auto ceiling = toolbox.ceiling();
    auto look = co_await found(toolbox);
    auto chosen = bridge::choose(ceiling->agents, in.agent, installed_in(look));
    if (!chosen) {
        co_return std::unexpected(std::move(chosen).error());
    }
    auto const& preset = *chosen->preset;
    auto const& spec = *chosen->bridge;

    // The caller can lower the tier but not raise it: asking for `read_only` has no effect when
    // the policy forbids it, and leaving the tier out takes the highest allowed.
    bool read_only =
        bridge::read_only_allowed(ceiling->agents) && in.tier != std::optional(Tier::text_only);
    Tier allowed = read_only ? Tier::read_only : Tier::text_only;
    std::optional<Tier> tier;
    // With `read_only` allowed, an agent offering only `text_only` falls back to that. With only
    // `text_only` allowed, an agent offering just `read_only` is denied.
    if (allowed == Tier::read_only && spec.read_only) {
        tier = Tier::read_only;
    } else if (spec.text_only) {
        tier = Tier::text_only;
    } else {
        co_return std::unexpected(
            ToolError{ErrorCode::denied, fmt::format("{} offers no tier at or below `{}` here",
                                                     preset.name, tier_name(allowed))});
    }

    // The iterator points into `look` and supplies the program path below, so `look` must stay
    // alive while it is used.
    auto installed = look->installed.find(std::string(preset.id));
    if (installed == look->installed.end()) {
        co_return std::unexpected(ToolError{ErrorCode::not_found, "the agent is not installed"});
    }
    // A refusal here comes before any folder is made or any run is started.
    auto args = bridge::argv(spec, *tier, in.session);
    if (!args) {
        co_return std::unexpected(std::move(args).error());
    }
    auto tools = of(toolbox);
    if (!tools) {
        co_return std::unexpected(ToolError{ErrorCode::failed, "this machine runs no agents"});
    }
    auto const& bridge = tools->bridge();
    // Task 7 gets `norvo-agent-7`, apart from the `norvo-agents` folder that holds the agents' own
    // working folders.
    auto run_folder = bridge.private_folder() / fmt::format("norvo-agent-{}", task);

    std::error_code ec;
    // The home is used with its symbolic links resolved, or as configured when that fails.
    fs::path home = fs::canonical(toolbox.home(), ec);
    if (ec) {
        home = toolbox.home();
    }
    fs::path cwd;
    if (in.cwd) {
        auto resolved = toolbox.resolve(*in.cwd, "cwd");
        if (!resolved) {
            co_return std::unexpected(std::move(resolved).error());
        }
        // With the error code passed, a failing lookup gives false instead of throwing, so it is
        // reported as a missing folder too.
        if (!fs::is_directory(*resolved, ec)) {
            co_return std::unexpected(ToolError{
                ErrorCode::not_found, fmt::format("{}: no such folder", resolved->native())});
        }
        if (auto refusal = bridge::cwd_refusal(*resolved, home)) {
            co_return std::unexpected(ToolError{
                ErrorCode::denied,
                fmt::format("{}: an agent run never works where keys or credentials are; give a "
                            "project folder",
                            *refusal)});
        }
        cwd = *resolved;
    } else {
        // Prompts to one agent that name no folder share this one. It has to be opened before
        // `canonical`, which fails on a path that does not exist.
        auto folder = own_folder(bridge, preset.id);
        auto made = bridge::run_folder::open_nested(bridge.temporary(), "norvo-agents",
                                                    std::string(preset.id));
        if (!made) {
            co_return std::unexpected(ToolError{
                ErrorCode::other,
                fmt::format("{}: {}", folder.native(), std::strerror(made.error().code))});
        }
        cwd = fs::canonical(folder, ec);
        if (ec) {
            co_return std::unexpected(
                ToolError{ErrorCode::other, fmt::format("{}: {}", folder.native(), ec.message())});
        }
    }
    auto runtime = bridge::runtime_dirs(installed->second.path, look->path, home);

    // Shared with the sink because the run can outlast this call and go on sending text.
    auto open = std::make_shared<std::atomic<bool>>(true);
    bridge::Sink sink;
    if (cx.sink) {
        // The lambda is not a coroutine itself; it hands its captures to `forward` by value, so a
        // suspended send does not depend on the closure.
        sink = std::make_shared<std::function<net::awaitable<void>(std::string)>>(
            [open, inner = cx.sink](std::string text) {
                return forward(open, inner, std::move(text));
            });
    }
    auto tasks = *cx.tasks;
    auto watch = bridge.start({.program = installed->second.path,
                               .args = std::move(*args),
                               .cwd = cwd,
                               .run_folder = run_folder,
                               .runtime_dirs = std::move(runtime),
                               .prompt = in.prompt,
                               .home = home,
                               .path = look->path,
                               .preset = &preset,
                               .bridge = &spec,
                               .task = task,
                               .sink = sink,
                               .tier = *tier,
                               .sealed = cx.sealed,
                               .tasks = &tasks});
    if (!watch) {
        co_return std::unexpected(std::move(watch).error());
    }

    // The clock starts after the lookup and the start, so the time those take is not charged to
    // `wait_secs`.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{wait};
    // Read once before the loop, so a run that has already ended is reported even with a wait of
    // zero.
    std::optional<bridge::RunEnd> end = (*watch)->value();
    while (!end) {
        // A cancelled call asks the run to stop but does not wait for its end, so the answer below
        // says `running`.
        if (cx.cancel.cancelled()) {
            (void)tasks.stop(task);
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // Waiting at most 100 ms at a time lets a cancel be noticed soon; with 30 ms left, the
        // slice is 30 ms.
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                   std::chrono::milliseconds{100});
        end = co_await (*watch)->wait(slice);
    }
    // Closed before any answer is built, on every way out of the loop. The release pairs with the
    // acquire in `forward`.
    open->store(false, std::memory_order_release);

    ta::AgentPromptOut out{.task = task, .agent = std::string(preset.id), .tier = *tier};
    // Reaching the deadline does not stop the run; the caller keeps its task id to follow or
    // cancel it.
    if (!end) {
        out.state = ta::RunState::running;
        co_return out;
    }
    // This is returned as an error, not as a run state, so the task, the agent and any text
    // produced so far travel in the details.
    if (end->tool_refused) {
        boost::json::object details;
        details["task"] = task;
        details["agent"] = preset.id;
        details["text"] = end->text ? boost::json::value(*end->text) : boost::json::value(nullptr);
        co_return std::unexpected(
            ToolError{ErrorCode::tool_refused,
                      fmt::format("{} tried to use a tool on a `{}` run, so the run was stopped",
                                  preset.name, tier_name(*tier)),
                      boost::json::value(std::move(details))});
    }
    out.state = state_of(end->outcome);
    out.session = end->session;
    out.text = end->text;
    out.error = end->error;
    // Being signed out adds a reason only; the state still comes from the outcome.
    if (end->signed_out) {
        out.reason = ta::FailReason::signed_out;
    }
    co_return out;
}

}  // namespace norvo_machine::tools::agent

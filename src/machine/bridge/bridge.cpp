/*
 * Starts agent runs and keeps the registry that lets each agent answer one prompt at a time. A
 * start registers the run, prepares its folder, proxy and sandboxed command, hands the process to
 * the task layer and spawns a coroutine that follows the output. From then on that coroutine owns
 * the run: it records the sign-in it saw, drops the registration and publishes the end on the
 * watch the caller got. Copies share one state, whose two maps have separate locks; the options
 * are read without a lock, so they must stay unchanged after construction.
 */
#include "machine/bridge/bridge.hpp"

#include <cstring>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/assert.hpp"
#include "machine/bridge/follow.hpp"
#include "machine/bridge/rules.hpp"
#include "machine/bridge/run_folder.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::bridge {

namespace fs = std::filesystem;
namespace net = boost::asio;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::agent::SignIn;
using norvo_tools::agent::Tier;

namespace {
constexpr std::string_view target = "norvo_machine::bridge";
}

struct Bridge::State {
    BridgeOptions options;
    norvo_base::Guarded<std::map<std::uint64_t, RunPtr>> runs{};
    // Entries outlive their runs: forgetting a run leaves its agent's last known sign-in in place.
    norvo_base::Guarded<std::map<std::string, SignIn, std::less<>>> sign_ins{};
};

// Fills empty hooks because launch calls the clock and the wrapper unchecked, and calling an empty
// std::function throws. An empty proxy starter stays empty; launch turns that into an error.
Bridge::Bridge(BridgeOptions options) : state_(std::make_shared<State>()) {
    if (!options.now) {
        options.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (!options.paused) {
        options.paused = [] { return false; };
    }
    if (!options.wrap) {
        options.wrap = [](norvo_exec::sandbox::Profile const& p, std::string const& program,
                          std::vector<std::string> const& args) {
            return norvo_exec::sandbox::command(p, program, args);
        };
    }
    state_->options = std::move(options);
}

bool Bridge::busy(std::string_view agent) const {
    auto runs = state_->runs.lock();
    // The map is keyed by task, so finding an agent takes a scan.
    for (auto const& [task, run] : *runs) {
        if (run->agent == agent) {
            return true;
        }
    }
    return false;
}

bool Bridge::owns(std::uint64_t task) const { return state_->runs.lock()->contains(task); }

SignIn Bridge::sign_in(std::string_view agent) const {
    auto book = state_->sign_ins.lock();
    // Unlike operator[], find adds no entry for an agent that was merely asked about.
    auto it = book->find(agent);
    return it == book->end() ? SignIn::unknown : it->second;
}

void Bridge::saw_sign_in(std::string_view agent, RunOutcome outcome, bool signed_out) const {
    auto book = state_->sign_ins.lock();
    // Stopped, paused and otherwise failed runs prove nothing about the sign-in, so they leave the
    // stored value alone.
    if (outcome == RunOutcome::done) {
        (*book)[std::string(agent)] = SignIn::ok;
    } else if (signed_out) {
        (*book)[std::string(agent)] = SignIn::signed_out;
    }
}

void Bridge::forget(std::uint64_t task) const { state_->runs.lock()->erase(task); }

fs::path Bridge::private_folder() const {
    return state_->options.temporary / ("norvo-" + std::to_string(norvo_platform::sys::geteuid()));
}

fs::path const& Bridge::temporary() const { return state_->options.temporary; }

std::optional<agents::Agents> const& Bridge::agents() const { return state_->options.agents; }

std::expected<std::shared_ptr<EndWatch>, ToolError> Bridge::start(Start start) const {
    auto run = std::make_shared<Run>(std::string(start.preset->id), state_->options.executor);
    {
        // One lock spans both the check and the insert; with a gap between them, two prompts for
        // the same agent could both find it free. The lock is released before the slower launch
        // begins.
        auto runs = state_->runs.lock();
        for (auto const& [task, other] : *runs) {
            if (other->agent == run->agent) {
                return std::unexpected(ToolError{
                    ErrorCode::busy,
                    fmt::format("{} is answering another prompt here; try again when it ends",
                                start.preset->name)});
            }
        }
        (*runs)[start.task] = run;
    }
    // The request is moved into launch below, so the id needed to undo the registration is copied
    // first.
    auto task = start.task;
    if (auto launched = launch(std::move(start), run); !launched) {
        forget(task);
        return std::unexpected(std::move(launched).error());
    }
    return run->ended;
}

std::expected<void, ToolError> Bridge::launch(Start start, RunPtr run) const {
    auto const& o = state_->options;
    // Only the last path component is used to make the folder, while the profile and TMPDIR take
    // the full path. The caller must therefore pass a path that names the same folder under the
    // temporary root.
    auto const folder_name = start.run_folder.filename().native();
    auto folder = run_folder::open(o.temporary, folder_name);
    if (!folder) {
        return std::unexpected(ToolError{
            ErrorCode::failed,
            fmt::format("cannot make the run folder: {}", std::strerror(folder.error().code))});
    }

    // A launch that fails from here on leaves no folder behind.
    struct Cleanup {
        fs::path temporary;
        std::string name;
        bool armed = true;

        ~Cleanup() {
            if (armed) {
                run_folder::remove(temporary, name);
            }
        }
    } cleanup{o.temporary, folder_name};

    std::vector<std::string> hosts(start.bridge->egress_hosts.begin(),
                                   start.bridge->egress_hosts.end());
    // The proxy comes before the profile because its port goes into the profile's network rule and
    // the proxy variables. Declared after the cleanup guard, it is destroyed first when a later
    // step fails, so the proxy stops before the folder is removed.
    auto egress = o.start_egress ? o.start_egress(hosts)
                                 : std::expected<EgressPtr, std::string>(
                                       std::unexpect, "this program runs no egress proxy");
    if (!egress) {
        return std::unexpected(ToolError{
            ErrorCode::failed, fmt::format("cannot start the run's proxy: {}", egress.error())});
    }
    auto const port = (*egress)->port();

    auto prof = profile(*start.preset, *start.bridge, start.tier,
                        {.home = start.home,
                         .run_folder = start.run_folder,
                         .cwd = start.cwd,
                         .runtime_dirs = start.runtime_dirs,
                         .network = norvo_exec::sandbox::Network::localhost(port),
                         .temporary = o.temporary});
    prof.hide = o.hidden;
    auto spec = o.wrap(prof, start.program.native(), start.args);
    if (!spec) {
        return std::unexpected(ToolError{ErrorCode::sandbox_unavailable, spec.error().message()});
    }
    if (o.base_env) {
        // This replaces the whole environment, so it has to precede the variables appended below.
        spec->env = *o.base_env;
    }
    auto proxy = fmt::format("http://127.0.0.1:{}", port);
    spec->env.emplace_back("NORVO_DRIVEN", "1");
    // Points temporary files at the run folder, which is removed when the run ends.
    spec->env.emplace_back("TMPDIR", start.run_folder.native());
    if (start.path) {
        spec->env.emplace_back("PATH", *start.path);
    }
    // Programs differ in whether they read the upper-case or lower-case names, so both forms are
    // set.
    for (auto name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
        spec->env.emplace_back(name, proxy);
    }
    spec->env.emplace_back("NO_PROXY", "");
    spec->cwd = start.cwd;

    // The command line to display is built from the preset's first program name and the caller's
    // arguments, not from the sandbox wrapper. The preset must list at least one program.
    std::vector<std::string> shown{std::string(start.preset->programs.front())};
    shown.insert(shown.end(), start.args.begin(), start.args.end());
    NORVO_ASSERT(start.tasks != nullptr);
    auto started = start.tasks->start_pipe(start.task, std::move(*spec), start.prompt, shown,
                                           start.cwd.native(), start.sealed);
    if (!started) {
        return std::unexpected(ToolError{ErrorCode::failed, started.error().message()});
    }
    auto [pid, lines] = std::move(*started);
    NORVO_INFO(target, "agent run started", {"task", start.task}, {"pid", pid},
               {"agent", start.preset->id},
               {"tier", start.tier == Tier::read_only ? "read_only" : "text_only"});
    // The process now uses the folder, so removing it passes from this guard to the follower.
    cleanup.armed = false;
    // The follower holds its own Bridge copy, and with it the shared state, so the run can finish
    // after the caller's Bridge is gone. Moving the proxy in keeps its port open for as long as
    // the run needs it.
    follow::Follow f{.run_folder_name = folder_name,
                     .started = o.now(),
                     .bridge = *this,
                     .tasks = *start.tasks,
                     .entry = std::move(run),
                     .task = start.task,
                     .sink = std::move(start.sink),
                     .egress = std::move(*egress),
                     .dialect = start.bridge->dialect,
                     .tier = start.tier,
                     .paused = o.paused,
                     .now = o.now};
    net::co_spawn(o.executor, follow::Follow::run(std::move(f), std::move(lines)), net::detached);
    return {};
}

}  // namespace norvo_machine::bridge

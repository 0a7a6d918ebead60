#include "machine/dispatch/dispatch.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <variant>

#include "json/parse.hpp"
#include "machine/tools/agent/agent_tools.hpp"
#include "machine/tools/arms/arms.hpp"
#include "machine/tools/computer/computer_arms.hpp"
#include "machine/tools/disk/disk.hpp"
#include "machine/tools/fs/fs.hpp"
#include "machine/tools/stage/stage_arm.hpp"
#include "observe/log.hpp"
#include "tools/file_upload.hpp"

namespace norvo_machine::tools {

using norvo_tools::ErrorCode;
using norvo_tools::Outcome;
using norvo_tools::ToolError;
namespace defs = norvo_tools::defs;

namespace {

constexpr std::string_view target = "norvo_machine::tools";

// The largest argument text whose parse serves both the arm and the journal.
constexpr std::size_t shared_parse_bytes = 16384;

using Arm = boost::asio::awaitable<Ran<boost::json::value>>;

template <class T>
using Arm1 = boost::asio::awaitable<Ran<T>>;

namespace ta = norvo_tools::agent;

// Each agent arm holds a Toolbox of its own until its body returns. They are coroutines of
// their own rather than capturing lambdas, whose captures could be gone when they run.
Arm1<ta::AgentListOut> agent_list_arm(Toolbox toolbox) {
    co_return co_await agent::agent_list(toolbox);
}

Arm1<ta::AgentPromptOut> agent_prompt_arm(Toolbox toolbox, Cx const& cx, ta::AgentPrompt in) {
    co_return co_await agent::agent_prompt(toolbox, cx, std::move(in));
}

Arm1<ta::AgentSessionsOut> agent_sessions_arm(Toolbox toolbox, ta::AgentSessions in) {
    co_return agent::agent_sessions(toolbox, in);
}

Arm1<ta::AgentCancelOut> agent_cancel_arm(Toolbox toolbox, Cx const& cx, std::uint64_t task) {
    co_return agent::agent_cancel(toolbox, cx, task);
}

/// The agent tools' arms.
std::optional<Arm> agent_arm(Toolbox const& toolbox, Cx& cx, std::string_view tool,
                             std::string_view args, boost::json::value const* parsed) {
    if (tool == "agent_list") {
        return typed<ta::AgentList>(args, parsed,
                                    [&toolbox](ta::AgentList) { return agent_list_arm(toolbox); });
    }
    if (tool == "agent_prompt") {
        if (toolbox.journal() && cx.tasks) {
            cx.tasks->set_journal(*toolbox.journal());
        }
        return typed<ta::AgentPrompt>(args, parsed, [&toolbox, &cx](ta::AgentPrompt in) {
            return agent_prompt_arm(toolbox, cx, std::move(in));
        });
    }
    if (tool == "agent_sessions") {
        return typed<ta::AgentSessions>(args, parsed, [&toolbox](ta::AgentSessions in) {
            return agent_sessions_arm(toolbox, std::move(in));
        });
    }
    if (tool == "agent_cancel") {
        return typed<ta::AgentCancel>(args, parsed, [&toolbox, &cx](ta::AgentCancel in) {
            return agent_cancel_arm(toolbox, cx, in.task);
        });
    }
    return std::nullopt;
}

/// The table: the arm of `tool`, or none when this program runs no arm for it.
std::optional<Arm> route(Toolbox const& toolbox, Cx& cx, std::string_view tool,
                         std::string_view args, std::string_view author,
                         std::span<std::string const> grants, boost::json::value const* parsed) {
    namespace fs = norvo_machine::tools::fs;
    if (auto const* uploads = toolbox.uploads();
        uploads && norvo_tools::file_upload::is_tool(tool)) {
        return
            [](Toolbox toolbox, tools::Uploads const* uploads, std::string tool, std::string args,
               std::optional<std::string> owner, tools::Cancel cancel, bool paired) -> Arm {
                auto r = co_await uploads->call(toolbox, tool, args, owner, cancel, paired);
                co_return Ran<boost::json::value>(std::move(r));
            }(toolbox, uploads, std::string(tool), std::string(args), cx.upload_owner, cx.cancel,
                                                                                    cx.paired);
    }
    if (tool == "capability_call") {
        return capability::capability_call(toolbox, cx, args);
    }
    if (tool == "fs_list") {
        return typed<defs::FsList>(args, parsed, [&toolbox](defs::FsList in) {
            return fs::fs_list(toolbox, std::move(in));
        });
    }
    if (tool == "fs_stat") {
        return typed<defs::FsStat>(args, parsed, [&toolbox](defs::FsStat in) {
            return fs::fs_stat(toolbox, std::move(in));
        });
    }
    if (tool == "fs_write") {
        return typed<defs::FsWrite>(args, parsed, [&toolbox](defs::FsWrite in) {
            return fs::fs_write(toolbox, std::move(in));
        });
    }
    if (tool == "fs_edit") {
        return typed<defs::FsEdit>(args, parsed, [&toolbox](defs::FsEdit in) {
            return fs::fs_edit(toolbox, std::move(in));
        });
    }
    if (tool == "fs_delete") {
        return typed<defs::FsDelete>(args, parsed, [&toolbox](defs::FsDelete in) {
            return fs::fs_delete(toolbox, std::move(in));
        });
    }
    if (tool == "fs_search") {
        return typed<defs::FsSearch>(args, parsed,
                                     [&toolbox, cancel = cx.cancel](defs::FsSearch in) {
                                         return fs::fs_search(toolbox, std::move(in), cancel);
                                     });
    }
    if (tool == "sys_info") {
        return typed<defs::SysInfo>(args, parsed, [&toolbox](defs::SysInfo in) {
            return host::sys_info(toolbox, std::move(in));
        });
    }
    if (tool == "sys_metrics") {
        return typed<norvo_tools::metrics::SysMetrics>(
            args, parsed, [&toolbox, cancel = cx.cancel](norvo_tools::metrics::SysMetrics) {
                return metrics::sys_metrics(toolbox, cancel);
            });
    }
    if (tool == "proc_list") {
        return typed<defs::ProcList>(args, parsed, [&toolbox, &cx](defs::ProcList in) {
            return proc::proc_list(toolbox, cx, std::move(in));
        });
    }
    if (tool == "proc_kill") {
        return typed<defs::ProcKill>(args, parsed, [&toolbox](defs::ProcKill in) {
            return proc::proc_kill(toolbox, std::move(in));
        });
    }
    if (tool == "exec_run") {
        return typed<defs::ExecRun>(args, parsed, [&toolbox, &cx](defs::ExecRun in) {
            return exec::exec_run(toolbox, cx, std::move(in));
        });
    }
    if (tool == "journal_search") {
        return typed<defs::JournalSearch>(
            args, parsed,
            [&toolbox, viewer = history::viewer(toolbox, cx, author, grants)](
                defs::JournalSearch in) mutable {
                return history::journal_search(toolbox, std::move(viewer), std::move(in));
            });
    }
    if (tool == "disk_usage") {
        return typed<norvo_tools::disk::DiskUsage>(
            args, parsed, [&toolbox](norvo_tools::disk::DiskUsage in) {
                return disk::disk_usage(toolbox, std::move(in));
            });
    }
    if (tool == "disk_clean") {
        return typed<norvo_tools::disk::DiskClean>(
            args, parsed, [&toolbox](norvo_tools::disk::DiskClean in) {
                return disk::disk_clean(toolbox, std::move(in));
            });
    }
    if (tool == "task_start") {
        return typed<defs::TaskStart>(args, parsed, [&cx](defs::TaskStart in) {
            return task::task_start_arm(cx, std::move(in));
        });
    }
    if (tool == "task_output") {
        return typed<defs::TaskOutput>(args, parsed, [&toolbox, &cx](defs::TaskOutput in) {
            return task::task_output(toolbox, cx, std::move(in));
        });
    }
    if (tool == "task_stop") {
        return typed<defs::TaskStop>(
            args, parsed, [&cx](defs::TaskStop in) { return task::task_stop(cx, std::move(in)); });
    }
    if (auto arm = agent_arm(toolbox, cx, tool, args, parsed)) {
        return arm;
    }
    return std::nullopt;
}

// A call's end: its outcome, or the whole text of the `ok` answer of an arm that writes its
// own answer rather than a tree to be written.
struct OkText {
    std::string bytes;
};

using Answered = std::variant<Outcome, OkText>;

}  // namespace

std::string outcome_name(Outcome const& outcome) {
    if (outcome.is_ok()) {
        return "ok";
    }
    return std::string(norvo_tools::text(outcome.failure()->code));
}

namespace {

// The stage and computer arms, each in a coroutine of its own: their locals, kept in the
// frame of every call that passed through here, would make each call's frame larger.
boost::asio::awaitable<std::optional<Answered>> stage_answered(Toolbox const& toolbox, Cx& cx,
                                                               std::string_view author,
                                                               std::span<std::string const> grants,
                                                               std::string_view args) {
    // The prompt carries this machine's host facts, read by sys_info's own body.
    stage_arm::HostFacts host_facts =
        [&toolbox]() -> boost::asio::awaitable<std::optional<defs::SysInfoOut>> {
        auto facts = co_await host::sys_info(toolbox, defs::SysInfo{});
        if (facts && *facts) {
            co_return std::move(**facts);
        }
        co_return std::nullopt;
    };
    auto ran = co_await stage_arm::stage_show(
        toolbox, args, stage_arm::prepare(toolbox, cx, author, grants), std::move(host_facts));
    if (!ran) {
        co_return std::nullopt;
    }
    if (!*ran) {
        co_return Outcome::error(std::move(*ran).error());
    }
    co_return Outcome::ok(std::move(**ran));
}

boost::asio::awaitable<std::optional<Answered>> computer_answered(
    Toolbox const& toolbox, Cx& cx, std::string_view tool, std::span<std::string const> grants,
    std::string_view args) {
    bool const exec_allowed = toolbox.ceiling()->allows(
        norvo_tools::gate::Grant::from_names(grants), norvo_tools::Risk::Exec, cx.paired);
    auto ran = co_await computer::computer_arm(toolbox, tool, args, exec_allowed);
    if (!ran) {
        co_return std::nullopt;
    }
    if (!*ran) {
        co_return Outcome::error(std::move(*ran).error());
    }
    co_return Outcome::ok(std::move(**ran));
}

// A call's admission: gated, refused while paused or when 8 calls hold permits. The refusal,
// or none with the call's permit in `permit`.
std::optional<ToolError> admit(Toolbox const& toolbox, Cx const& cx, std::string_view tool,
                               std::span<std::string const> grants, std::optional<Permit>& permit) {
    if (auto refusal = toolbox.gate(tool, grants, cx.paired, cx.capability)) {
        // A definition that changed under the caller: the next refresh rebuilds from disk.
        if (auto local = toolbox.shared_local_tools();
            local && refusal->code == ErrorCode::capability_changed) {
            local->mark_stale();
        }
        return refusal;
    }
    if (toolbox.is_paused()) {
        return ToolError{ErrorCode::paused,
                         "this machine is paused by its owner; no tool runs until it is resumed on "
                         "the machine"};
    }
    permit.emplace(toolbox.try_call_permit());
    if (!*permit) {
        permit.reset();
        return ToolError{ErrorCode::busy, fmt::format("{} calls already run on this machine",
                                                      Toolbox::call_permits)};
    }
    return std::nullopt;
}

// An fs_read's end: its refusal, or its answer written straight from its output.
Answered read_end(fs::Result<defs::FsReadOut>&& read) {
    if (!read) {
        return Outcome::error(std::move(read).error());
    }
    return OkText{fs::read_answer(*read)};
}

// Runs one admitted call other than fs_read on its arm. None when the run was dropped (its
// coroutine cancelled) before the arm finished. `parsed`, when given, is what norvo_json::parse
// gave for `args` (which are not blank), kept alive by the caller until the run ends; the arm
// then reads its input from it.
boost::asio::awaitable<std::optional<Answered>> run_answered(
    Toolbox const& toolbox, Cx& cx, std::string_view tool, std::string_view author,
    std::span<std::string const> grants, std::string_view args, boost::json::value const* parsed) {
    if (tool == "stage_show") {
        auto staged = stage_answered(toolbox, cx, author, grants, args);
        co_return co_await std::move(staged);
    }
    if (computer::is_computer_tool(tool)) {
        auto used = computer_answered(toolbox, cx, tool, grants, args);
        co_return co_await std::move(used);
    }
    auto arm = route(toolbox, cx, tool, args, author, grants, parsed);
    if (!arm) {
        co_return Outcome::error(
            ToolError{ErrorCode::unknown_tool, fmt::format("{} is listed but not run here", tool)});
    }
    auto result = co_await std::move(*arm);
    if (!result) {
        co_return std::nullopt;
    }
    if (!*result) {
        co_return Outcome::error(std::move(*result).error());
    }
    co_return Outcome::ok(std::move(**result));
}

}  // namespace

boost::asio::awaitable<CallAnswer> call_with(Toolbox toolbox, Cx cx, std::string tool,
                                             std::string author, std::vector<std::string> grants,
                                             std::string args) {
    auto const started = toolbox.clock().now();
    std::optional<journal::Begun> begun;
    bool const journalled = !cx.quiet && toolbox.journal().has_value();
    if (journalled) {
        begun.emplace(toolbox.journal()->begin(journal::CallStart{
            .call = cx.call,
            .tool = tool,
            .author = author,
            .door = cx.door,
            .client = cx.client,
            .task = cx.task,
            .sealed = cx.sealed,
        }));
    }
    // Kept apart from `cx`, which the arms may change; they move into the journal's line.
    std::string door = cx.door;
    std::string client = cx.client;
    auto const capability = cx.capability;
    auto const task = cx.task;
    auto const call = cx.call;
    auto const cancel = cx.cancel;
    bool const sealed = cx.sealed;

    // Small arguments are read once, for the arm and the journal's record alike; text that is
    // blank (read as {} by the arm but as no JSON by the journal) or not JSON is left to each.
    // A large text's tree is not kept for the whole call, where it would double what the call
    // holds.
    std::optional<boost::json::value> parsed;
    bool const recorded = journalled && !sealed && !norvo_tools::file_upload::is_tool(tool);
    if (recorded && args.size() <= shared_parse_bytes &&
        norvo_tools::detail::args_text(args) == std::string_view(args)) {
        if (auto read = norvo_json::parse(args)) {
            parsed = std::move(*read);
        }
    }
    auto const* shared = parsed ? &*parsed : nullptr;

    auto span = norvo_observe::Span::open(norvo_observe::Level::info, target, "call",
                                          {{"call", call}, {"tool", tool}, {"author", author}});
    // The call is admitted, then run on its arm; the permit is held until the arm is done.
    std::optional<Answered> answered;
    std::optional<Permit> permit;
    if (auto refusal = admit(toolbox, cx, tool, grants, permit)) {
        answered = Outcome::error(std::move(*refusal));
    } else if (tool == "fs_read") {
        // The most frequent call: a file read at once is read here, with no coroutine between,
        // and its answer is written straight from its output.
        auto in = typed_args<defs::FsRead>(args, shared);
        if (!in) {
            answered = Outcome::error(std::move(in).error());
        } else if (auto started = fs::read_start(toolbox, *in);
                   auto* done = std::get_if<fs::Result<defs::FsReadOut>>(&started)) {
            answered = read_end(std::move(*done));
        } else {
            auto pending = fs::read_later(toolbox, std::get<fs::ReadLater>(std::move(started)));
            auto ran = co_await std::move(pending);
            if (ran) {
                answered = read_end(std::move(*ran));
            }
        }
    } else {
        auto running = run_answered(toolbox, cx, tool, author, grants, args, shared);
        answered = co_await std::move(running);
    }
    permit.reset();
    if (!answered) {
        co_return CallAnswer{{}, "cancelled", true};
    }
    Outcome const* outcome = std::get_if<Outcome>(&*answered);

    auto const elapsed = toolbox.clock().now() - started;
    std::uint64_t ms = 0;
    if (elapsed.count() > 0) {
        auto const whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        ms = static_cast<std::uint64_t>(whole);
    }
    ToolError const* failure = outcome != nullptr ? outcome->failure() : nullptr;
    if (failure == nullptr) {
        NORVO_EVENT_IN(span, norvo_observe::Level::info, target, "tool call", {"call", call},
                       {"tool", tool}, {"author", author}, {"ok", true}, {"ms", ms});
    } else {
        NORVO_EVENT_IN(span, norvo_observe::Level::info, target, "tool call", {"call", call},
                       {"tool", tool}, {"author", author}, {"ok", false},
                       {"code", norvo_tools::text(failure->code)}, {"ms", ms});
    }

    CallAnswer answer;
    if (outcome == nullptr) {
        answer.bytes = std::move(std::get<OkText>(*answered).bytes);
        answer.outcome = "ok";
    } else {
        try {
            answer.bytes = outcome->bytes();
        } catch (std::exception const& e) {
            answer.bytes =
                Outcome::error(
                    ToolError{ErrorCode::failed, fmt::format("answer not encodable: {}", e.what())})
                    .bytes();
        }
        answer.outcome = outcome_name(*outcome);
    }

    if (journalled) {
        std::optional<std::string_view> journal_args;
        if (!norvo_tools::file_upload::is_tool(tool)) {
            journal_args = args;
        }
        std::optional<std::string> detail;
        if (failure != nullptr) {
            detail = failure->message;
        }
        // The call's texts are not needed after its line, so they move into it.
        toolbox.journal()->call(journal::CallEnd{
            .call = call,
            .tool = std::move(tool),
            .author = std::move(author),
            .door = std::move(door),
            .client = std::move(client),
            .task = task,
            .sealed = sealed,
            .args = journal_args,
            .parsed_args = shared,
            .capability = capability ? &*capability : nullptr,
            // A call its caller cancelled is journalled as such, also when its body answered.
            .outcome = cancel.cancelled() ? std::string("cancelled") : answer.outcome,
            .detail = std::move(detail),
            .ms = ms,
        });
    }
    begun.reset();
    co_return answer;
}

}  // namespace norvo_machine::tools

#include "machine/tools/arms/arms.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8_case.hpp"
#include "exec/spawn_options.hpp"
#include "machine/tools/host/host.hpp"
#include "machine/tools/metrics/metrics.hpp"
#include "machine/tools/picture/picture.hpp"
#include "machine/tools/proc/proc.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::tools {

namespace net = boost::asio;
namespace defs = norvo_tools::defs;
using norvo_base::utf8::lower_simple;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace host {

net::awaitable<Ran<defs::SysInfoOut>> sys_info(Toolbox const& toolbox, defs::SysInfo) {
    std::string hostname = toolbox.hostname() ? *toolbox.hostname() : std::string();
    std::string home = toolbox.home().string();
    auto job = blocking(
        toolbox.blocking_executor(),
        [hostname = std::move(hostname),
         home = std::move(home)]() mutable -> std::expected<defs::SysInfoOut, ToolError> {
            LinuxHostSource source;
            return host::sys_info(std::move(hostname), home, source, [](std::string_view name) {
                return norvo_platform::sys::getenv(name);
            });
        });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace host

namespace metrics {

namespace {

using Parts = std::pair<std::optional<CpuObservation>, std::optional<MemoryObservation>>;

struct Finished {
    Parts parts;
    std::uint64_t wall = 0;
};

}  // namespace

net::awaitable<Ran<SysMetricsOut>> sys_metrics(Toolbox const& toolbox, Cancel cancel) {
    auto source = std::make_shared<LinuxSource>();
    auto first = blocking(toolbox.blocking_executor(),
                          [source]() -> std::expected<std::optional<Baseline>, ToolError> {
                              return linux_::begin(*source);
                          });
    auto began = co_await std::move(first);
    if (!began) {
        co_return std::nullopt;
    }
    if (!*began) {
        co_return std::unexpected(std::move(*began).error());
    }
    auto baseline = std::move(**began);

    // The wait, watching the call's token.
    net::steady_timer timer(co_await net::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + wait;
    while (!cancel.cancelled()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            break;
        }
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds{10}));
        co_await timer.async_wait(net::use_awaitable);
    }
    if (cancel.cancelled()) {
        co_return std::unexpected(ToolError{ErrorCode::cancelled, std::string(cancelled_text)});
    }

    auto second = blocking(toolbox.blocking_executor(),
                           [source, baseline]() -> std::expected<Finished, ToolError> {
                               auto parts = linux_::finish(baseline, *source);
                               return Finished{parts, wall_ms(std::chrono::system_clock::now())};
                           });
    auto done = co_await std::move(second);
    if (!done) {
        co_return std::nullopt;
    }
    if (!*done) {
        co_return std::unexpected(std::move(*done).error());
    }
    co_return conclude((*done)->parts, (*done)->wall, cancel.cancelled(), toolbox.is_paused());
}

net::awaitable<Ran<Sample>> resource_sample(Toolbox const& toolbox, Permit permit) {
    auto held = std::make_shared<Permit>(std::move(permit));
    auto job =
        blocking(toolbox.blocking_executor(), [held]() mutable -> std::expected<Sample, ToolError> {
            Sample out{storage(host::read_mounted_capacity(true)), std::nullopt};
            held.reset();  // released when the job ends
            return out;
        });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace metrics

namespace proc {

net::awaitable<Ran<defs::ProcListOut>> proc_list(Toolbox const& toolbox, Cx const& cx,
                                                 defs::ProcList in) {
    std::set<std::uint32_t> task_pids;
    if (cx.tasks) {
        for (auto const& t : cx.tasks->running()) {
            if (t.pid != 0) {
                task_pids.insert(t.pid);
            }
        }
    }
    auto job =
        blocking(toolbox.blocking_executor(),
                 [task_pids = std::move(task_pids),
                  filter = std::move(in.filter)]() -> std::expected<defs::ProcListOut, ToolError> {
                     auto picture = picture::snapshot(task_pids);
                     defs::ProcListOut out;
                     out.others = picture.others;
                     std::string wanted = filter ? lower_simple(*filter) : std::string();
                     for (auto& p : picture.procs) {
                         if (!wanted.empty()) {
                             std::string joined;
                             for (std::size_t i = 0; i < p.argv.size(); ++i) {
                                 joined += i ? " " : "";
                                 joined += p.argv[i];
                             }
                             if (lower_simple(joined).find(wanted) == std::string::npos) {
                                 continue;
                             }
                         }
                         out.procs.push_back(std::move(p));
                     }
                     return out;
                 });
    auto ran = co_await std::move(job);
    co_return ran;
}

net::awaitable<Ran<defs::ProcKillOut>> proc_kill(Toolbox const& toolbox, defs::ProcKill in) {
    auto self = picture::Self::current();
    auto signal = in.signal.value_or(defs::KillSignal::term);
    if (in.pid < 2 || in.pid == self.pid) {
        co_return std::unexpected(
            ToolError{ErrorCode::denied, fmt::format("pid {} is not one tools may stop", in.pid)});
    }
    auto pid = in.pid;
    auto job =
        blocking(toolbox.blocking_executor(),
                 [pid, signal, self]() -> std::expected<std::shared_ptr<UniqueFd>, ToolError> {
                     auto fd = signal_checked(norvo_platform::proc::ProcFs(), pid, signal, self);
                     if (!fd) {
                         return std::unexpected(std::move(fd).error());
                     }
                     return std::make_shared<UniqueFd>(std::move(*fd));
                 });
    auto sent = co_await std::move(job);
    if (!sent) {
        co_return std::nullopt;
    }
    if (!*sent) {
        co_return std::unexpected(std::move(*sent).error());
    }
    auto pidfd = std::move(**sent);
    norvo_platform::proc::ProcFs table;
    bool gone = co_await await_exit(*pidfd, table, pid, in.wait_secs);
    co_return defs::ProcKillOut{pid, signal, gone};
}

}  // namespace proc

namespace task {

namespace {

constexpr std::string_view rule_text =
    "give exactly one of `command` (a shell line) or `argv` (program and arguments)";
constexpr std::string_view no_table = "this machine program keeps no tasks here";

ToolError unpassable(std::string_view key) {
    return ToolError::bad_args(fmt::format("`{}` cannot be passed to a command", key));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::string>, ToolError> command_rule(
    std::optional<std::string> const& command, std::optional<std::vector<std::string>> const& argv,
    std::optional<std::string> const& cwd) {
    if (command && has_nul(*command)) {
        return std::unexpected(unpassable("command"));
    }
    if (argv) {
        for (auto const& a : *argv) {
            if (has_nul(a)) {
                return std::unexpected(unpassable("argv"));
            }
        }
    }
    if (cwd && has_nul(*cwd)) {
        return std::unexpected(unpassable("cwd"));
    }
    if (!command && argv && !argv->empty() && !argv->front().empty()) {
        return *argv;
    }
    if (!argv && command && !blank(*command)) {
        return norvo_exec::shell_line(*command);
    }
    return std::unexpected(ToolError::bad_args(std::string(rule_text)));
}

ToolError task_err(tasks::TaskError const& e) {
    ErrorCode code = ErrorCode::failed;
    switch (e.kind) {
        case tasks::TaskErrorKind::NoSuchTask:
            code = ErrorCode::not_found;
            break;
        case tasks::TaskErrorKind::Exists:
        case tasks::TaskErrorKind::EmptyCommand:
            code = ErrorCode::bad_args;
            break;
        case tasks::TaskErrorKind::Start:
        case tasks::TaskErrorKind::Stop:
            code = ErrorCode::failed;
            break;
    }
    return ToolError{code, e.message()};
}

std::string last_lines(std::string_view text, std::uint32_t n) {
    if (n == 0) {
        return std::string(text);
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    std::size_t from = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

std::expected<defs::TaskStartOut, ToolError> task_start(std::optional<tasks::Tasks> const& table,
                                                        std::optional<std::uint64_t> task,
                                                        bool sealed, defs::TaskStart in) {
    if (!table) {
        return std::unexpected(ToolError{ErrorCode::failed, std::string(no_table)});
    }
    if (!task) {
        return std::unexpected(
            ToolError::bad_args("task_start needs the task id the server's task record gives it"));
    }
    auto argv = command_rule(in.command, in.argv, in.cwd);
    if (!argv) {
        return std::unexpected(std::move(argv).error());
    }
    auto pid =
        table->start_as(*task, *argv, in.cwd, in.cols.value_or(120), in.rows.value_or(40), sealed);
    if (!pid) {
        return std::unexpected(task_err(pid.error()));
    }
    return defs::TaskStartOut{*task, *pid};
}

net::awaitable<Ran<defs::TaskStartOut>> task_start_arm(Cx const& cx, defs::TaskStart in) {
    co_return task_start(cx.tasks, cx.task, cx.sealed, std::move(in));
}

net::awaitable<Ran<defs::TaskOutputOut>> task_output(Toolbox const& toolbox, Cx const& cx,
                                                     defs::TaskOutput in) {
    if (!cx.tasks) {
        co_return std::unexpected(ToolError{ErrorCode::failed, std::string(no_table)});
    }
    auto job = blocking(
        toolbox.blocking_executor(),
        [table = *cx.tasks, id = in.task,
         lines = in.lines.value_or(200)]() -> std::expected<defs::TaskOutputOut, ToolError> {
            auto out = table.output(id);
            if (!out) {
                return std::unexpected(task_err(out.error()));
            }
            return defs::TaskOutputOut{id, out->running, last_lines(out->text, lines)};
        });
    auto ran = co_await std::move(job);
    co_return ran;
}

net::awaitable<Ran<defs::TaskStopOut>> task_stop(Cx const& cx, defs::TaskStop in) {
    if (!cx.tasks) {
        co_return std::unexpected(ToolError{ErrorCode::failed, std::string(no_table)});
    }
    auto stopped = cx.tasks->stop(in.task);
    if (!stopped) {
        co_return std::unexpected(task_err(stopped.error()));
    }
    co_return defs::TaskStopOut{in.task, true};
}

}  // namespace task

namespace history {

namespace {

std::optional<std::string> unless_empty(std::optional<std::string> const& s) {
    return s && !s->empty() ? s : std::nullopt;
}

std::optional<std::uint64_t> millis(std::optional<std::uint64_t> secs) {
    if (!secs) {
        return std::nullopt;
    }
    return *secs > UINT64_MAX / 1000 ? UINT64_MAX : *secs * 1000;
}

}  // namespace

journal::Viewer viewer(Toolbox const& toolbox, Cx const& cx, std::string_view author,
                       std::span<std::string const> grants) {
    auto ceiling = toolbox.ceiling();
    auto grant = norvo_tools::gate::Grant::from_names(grants);
    bool exec = ceiling->allows(grant, norvo_wire::Risk::Exec, cx.paired && cx.sealed);
    return journal::Viewer{
        .author = std::string(author),
        .see_args = exec || ceiling->secrets,
        .see_sealed = cx.sealed,
    };
}

journal::Query query_of(defs::JournalSearch const& in) {
    journal::Query q;
    if (in.kind) {
        q.kind = *in.kind == defs::JournalKind::call ? "call" : "task";
    }
    q.tool = unless_empty(in.tool_name);
    q.author = unless_empty(in.author);
    q.task = in.task;
    q.since = millis(in.since);
    q.until = millis(in.until);
    q.text = unless_empty(in.text);
    return q;
}

net::awaitable<Ran<defs::JournalSearchOut>> journal_search(Toolbox const& toolbox,
                                                           journal::Viewer viewer,
                                                           defs::JournalSearch in) {
    if (!toolbox.journal()) {
        co_return std::unexpected(
            ToolError{ErrorCode::failed, "this machine program keeps no journal here"});
    }
    auto dir = toolbox.journal()->dir();
    auto limit = static_cast<std::size_t>(in.limit.value_or(100));
    auto job = blocking(toolbox.blocking_executor(),
                        [dir, query = query_of(in), viewer = std::move(viewer),
                         limit]() -> std::expected<defs::JournalSearchOut, ToolError> {
                            auto found = journal::search(dir, query, viewer, limit);
                            return defs::JournalSearchOut{std::move(found.events), found.more};
                        });
    auto ran = co_await std::move(job);
    co_return ran;
}

}  // namespace history

}  // namespace norvo_machine::tools

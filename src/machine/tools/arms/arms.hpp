#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/journal/search.hpp"
#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/cancel.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "tools/defs.hpp"
#include "tools/metrics.hpp"
#include "wire/resource_sample.hpp"

/// The arms of the host, metrics and process tools: their asynchronous parts on the Toolbox,
/// their system work as jobs on its blocking pool.
namespace norvo_machine::tools {

namespace host {
boost::asio::awaitable<Ran<norvo_tools::defs::SysInfoOut>> sys_info(Toolbox const& toolbox,
                                                                    norvo_tools::defs::SysInfo in);
}  // namespace host

namespace metrics {

boost::asio::awaitable<Ran<norvo_tools::metrics::SysMetricsOut>> sys_metrics(Toolbox const& toolbox,
                                                                             Cancel cancel);

using Sample =
    std::pair<std::optional<norvo_wire::Storage>, std::optional<norvo_wire::WorkStorage>>;

/// The storage part of a resource sample; holds `permit` until the job ends.
boost::asio::awaitable<Ran<Sample>> resource_sample(Toolbox const& toolbox, Permit permit);

}  // namespace metrics

namespace proc {

boost::asio::awaitable<Ran<norvo_tools::defs::ProcListOut>> proc_list(
    Toolbox const& toolbox, Cx const& cx, norvo_tools::defs::ProcList in);

boost::asio::awaitable<Ran<norvo_tools::defs::ProcKillOut>> proc_kill(
    Toolbox const& toolbox, norvo_tools::defs::ProcKill in);

}  // namespace proc

namespace task {

/// The program and arguments of `command` (through /bin/sh -c) or `argv`: exactly one of them,
/// not blank, and no NUL in them or in `cwd`.
std::expected<std::vector<std::string>, norvo_tools::ToolError> command_rule(
    std::optional<std::string> const& command, std::optional<std::vector<std::string>> const& argv,
    std::optional<std::string> const& cwd);

norvo_tools::ToolError task_err(tasks::TaskError const& e);

/// The last `n` lines of `text` without their carriage returns, joined by line feeds; all of it
/// unchanged when `n` is 0.
std::string last_lines(std::string_view text, std::uint32_t n);

std::expected<norvo_tools::defs::TaskStartOut, norvo_tools::ToolError> task_start(
    std::optional<tasks::Tasks> const& table, std::optional<std::uint64_t> task, bool sealed,
    norvo_tools::defs::TaskStart in);

boost::asio::awaitable<Ran<norvo_tools::defs::TaskStartOut>> task_start_arm(
    Cx const& cx, norvo_tools::defs::TaskStart in);

boost::asio::awaitable<Ran<norvo_tools::defs::TaskOutputOut>> task_output(
    Toolbox const& toolbox, Cx const& cx, norvo_tools::defs::TaskOutput in);

boost::asio::awaitable<Ran<norvo_tools::defs::TaskStopOut>> task_stop(
    Cx const& cx, norvo_tools::defs::TaskStop in);

}  // namespace task

namespace exec {

/// Runs one command to its end, its time limit or the call's cancellation, with its output's
/// tail, spill files and live chunks.
boost::asio::awaitable<Ran<norvo_tools::defs::ExecRunOut>> exec_run(Toolbox const& toolbox,
                                                                    Cx const& cx,
                                                                    norvo_tools::defs::ExecRun in);

}  // namespace exec

namespace capability {
/// Runs the owner's local tool named by the call's capability reference with the arguments
/// text as one JSON value, racing the call's cancellation; a `capability_changed` refusal
/// makes the next refresh rebuild the local tools.
boost::asio::awaitable<Ran<boost::json::value>> capability_call(Toolbox const& toolbox,
                                                                Cx const& cx,
                                                                std::string_view args);
}  // namespace capability

namespace history {

/// Who searches: the caller's identity, whether it may see other authors' arguments (its grant
/// allows commands under the ceiling, or the ceiling opens secret places) and whether the call
/// arrived sealed.
journal::Viewer viewer(Toolbox const& toolbox, Cx const& cx, std::string_view author,
                       std::span<std::string const> grants);

/// The journal query of the arguments; times in seconds become saturated milliseconds.
journal::Query query_of(norvo_tools::defs::JournalSearch const& in);

boost::asio::awaitable<Ran<norvo_tools::defs::JournalSearchOut>> journal_search(
    Toolbox const& toolbox, journal::Viewer viewer, norvo_tools::defs::JournalSearch in);

}  // namespace history

}  // namespace norvo_machine::tools

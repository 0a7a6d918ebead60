#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "machine/tools/exec/spill.hpp"
#include "machine/tools/picture/picture.hpp"
#include "platform/proc_table.hpp"
#include "platform/unique_fd.hpp"
#include "tools/defs.hpp"
#include "tools/tool_error.hpp"

/// Stopping one of the user's processes without ever signalling a process that took over its
/// id, and the set of files that running programs hold open.
namespace norvo_machine::tools::proc {

using norvo_machine::picture::Self;
using norvo_platform::UniqueFd;
using norvo_tools::ToolError;
using norvo_tools::defs::KillSignal;
using norvo_tools::defs::ProcKill;
using norvo_tools::defs::ProcKillOut;

/// The longest wait for a stopped process to end.
inline constexpr std::uint64_t longest_wait_secs = 30;
inline constexpr std::uint64_t default_wait_secs = 3;

int signal_number(KillSignal s);

/// The target's start (clock ticks after boot) once its ownership is proven: its real,
/// effective and saved user ids all equal the service's effective one. With `expected`, a
/// different start means another process now holds the id.
std::expected<std::uint64_t, ToolError> checked_start(norvo_platform::proc::ProcFs const& table,
                                                      std::uint32_t pid, Self self,
                                                      std::optional<std::uint64_t> expected);

/// True only when the process exists and is a zombie.
bool is_zombie(norvo_platform::proc::ProcFs const& table, std::uint32_t pid);

/// The answer for a signal that the system refused with `error` (an errno value).
ToolError stop_error(std::uint32_t pid, int error);

/// The checks before a signal and the signal itself: a pid tools may stop, its owner and start
/// read, a process descriptor opened, both read again, then the signal through the descriptor.
/// Gives the descriptor, for the wait.
std::expected<UniqueFd, ToolError> signal_checked(norvo_platform::proc::ProcFs const& table,
                                                  std::uint64_t pid, KillSignal signal, Self self);

/// Whether the process behind `pidfd` has ended or is a zombie.
bool exited(int pidfd, norvo_platform::proc::ProcFs const& table, std::uint32_t pid);

/// Probes every 100 ms, for at most `wait_secs` (capped at 30), whether the process ended;
/// the first probe comes at once.
boost::asio::awaitable<bool> await_exit(UniqueFd const& pidfd,
                                        norvo_platform::proc::ProcFs const& table,
                                        std::uint32_t pid, std::optional<std::uint64_t> wait_secs);

/// The body of proc_kill without the blocking pool: the checks and signal, then a wait of up to
/// `wait_secs` (at most 30), probing every 100 ms.
boost::asio::awaitable<std::expected<ProcKillOut, ToolError>> proc_kill(
    ProcKill args, norvo_platform::proc::ProcFs table, Self self);

/// The absolute paths that the user's processes hold open, trusted only when the listing saw
/// the canary file it opened in the private temporary folder; none otherwise.
std::optional<std::set<std::string>> open_files(exec::SpillFolder const& folder,
                                                norvo_platform::proc::ProcFs const& table);

}  // namespace norvo_machine::tools::proc

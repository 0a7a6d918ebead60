#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/proc_table.hpp"
#include "tools/defs.hpp"
#include "wire/task_info.hpp"

/// The user's processes, each with who started it: a coding agent, the person at a terminal,
/// or nobody the machine can name.
namespace norvo_machine::picture {

using norvo_tools::defs::Proc;

/// One process of the table.
struct Node {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> ppid{};
    std::string name;
    std::vector<std::string> args{};
    std::optional<std::string> cwd{};
    std::uint64_t started = 0;
    bool same_user = false;

    bool operator==(Node const&) const = default;
};

enum class Mode { full, reduced };

enum class CaptureError { table_unreadable, own_user_unknown };

/// Who the service is: its pid and its effective user id.
struct Self {
    std::uint32_t pid = 0;
    uid_t euid = 0;

    static Self current();
};

/// Whether the ids belong to `euid` itself: real, effective and saved alike, so a set-uid
/// program started by the user counts as its owner's.
bool owned_by(norvo_platform::proc::Uids const& ids, uid_t euid);

/// Every readable process of the table as a node.
std::expected<std::vector<Node>, CaptureError> capture_nodes(
    norvo_platform::proc::ProcFs const& proc, Mode mode, Self self);

/// "agent:codex" or "agent:claude-code" when the name or one of the first two arguments' last
/// components names an agent.
std::optional<std::string> agent_of(std::string_view name, std::vector<std::string> const& args);

bool is_shell(std::string_view name);

/// What follows the last '/' of a path; all of it when there is none.
std::string_view last_component(std::string_view path);

struct Classified {
    std::vector<Proc> procs{};
    std::uint32_t others = 0;

    bool operator==(Classified const&) const = default;
};

/// The listed processes, newest first, at most 200, and how many more there were.
Classified classify(std::vector<Node> const& nodes, std::set<std::uint32_t> const& task_pids,
                    std::uint32_t own_pid);

/// classify over the live table in full mode; an unreadable table gives nothing.
Classified snapshot(std::set<std::uint32_t> const& task_pids,
                    norvo_platform::proc::ProcFs const& proc = norvo_platform::proc::ProcFs(),
                    Self self = Self::current());

namespace local {

struct Row {
    std::uint32_t pid = 0;
    std::string name;
    std::optional<std::uint64_t> started{};
    std::string origin;

    bool operator==(Row const&) const = default;
};

struct Snapshot {
    std::vector<Row> rows{};
    std::uint32_t others = 0;
};

enum class ReadError { Busy, Unavailable, UnknownUser };

/// The control socket's process view: one snapshot at a time, in reduced mode, tasks that
/// `running` names left out.
std::expected<Snapshot, ReadError> snapshot(
    std::vector<norvo_wire::TaskInfo> const& running,
    norvo_platform::proc::ProcFs const& proc = norvo_platform::proc::ProcFs(),
    Self self = Self::current());

/// A name for a row: control characters removed, at most 120 characters.
std::string row_name(std::string_view name);

}  // namespace local

}  // namespace norvo_machine::picture

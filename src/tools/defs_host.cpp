/*
 * Gives the facts and JSON shapes of two reading tools, one that describes the host and one that
 * searches its journal. SysInfoOut nests Disk, so both need a Record. Journal lines travel as raw
 * JSON, so their layout is told just in the description of `events`. Request times are in seconds
 * but the `t` of a line is in milliseconds, which matters when paging.
 */
#include "tools/defs.hpp"
#include "tools/detail/record.hpp"

namespace norvo_tools::defs {

using norvo_wire::Risk;

ToolFacts const SysInfo::tool{
    "sys_info",
    "System info",
    "What the machine is: host name, OS and version, architecture, CPUs, memory, disks with "
    "free space, uptime, the user norvo runs as and its home folder. Call it before choosing "
    "commands for a machine.",
    "0.0.1",
    15,
    false,
    Risk::Read};

// The filters named in this text are fields of JournalSearch, so a filter that is added or dropped
// has to change here as well.
ToolFacts const JournalSearch::tool{
    "journal_search",
    "Search machine journal",
    "What was done on one machine, kept on it: tool calls with their arguments as kept and task "
    "starts and ends, by author, tool, task, time and text. No output.",
    "0.0.2",
    20,
    true,
    Risk::Read};

}  // namespace norvo_tools::defs

namespace norvo_tools::detail {

using namespace norvo_tools::defs;

template <>
struct Record<SysInfo> {
    static constexpr std::string_view name = "SysInfo";
    static constexpr std::string_view description = "No arguments.";
    // An empty tuple is the whole table: the request has no keys to read.
    static inline auto const fields = std::tuple{};
};

// These numbers carry no unit of their own; the `disks` field of Record<SysInfoOut> states that
// they are bytes.
template <>
struct Record<Disk> {
    static constexpr std::string_view name = "Disk";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("mount", &Disk::mount, Use::required),
        field("total", &Disk::total, Use::required),
        field("available", &Disk::available, Use::required),
    };
};

template <>
struct Record<SysInfoOut> {
    static constexpr std::string_view name = "SysInfoOut";
    static constexpr std::string_view description = "";
    // The last three fields are optional because an older program does not send them. `dirty` is a
    // plain bool with a default of false, so once read into the struct, an absent value and a
    // false one look the same.
    static inline auto const fields = std::tuple{
        field("hostname", &SysInfoOut::hostname, Use::required),
        field("os", &SysInfoOut::os, Use::required, "`macos`, `linux`, `windows`."),
        field("os_version", &SysInfoOut::os_version, Use::optional,
              "OS release, for example `15.5` or `Ubuntu 24.04`."),
        field("kernel", &SysInfoOut::kernel, Use::optional),
        field("arch", &SysInfoOut::arch, Use::required, "`aarch64`, `x86_64`."),
        field("cpus", &SysInfoOut::cpus, Use::required),
        field("memory_total", &SysInfoOut::memory_total, Use::required),
        field("memory_available", &SysInfoOut::memory_available, Use::required),
        field("uptime", &SysInfoOut::uptime, Use::required, "Seconds since boot."),
        field("user", &SysInfoOut::user, Use::optional, "The user the machine program runs as."),
        field("home", &SysInfoOut::home, Use::optional),
        field("disks", &SysInfoOut::disks, Use::required,
              "Mounted file systems with their space, in bytes."),
        field("program", &SysInfoOut::program, Use::optional,
              "The version of the norvo program that answered, `0.1.18`. Absent from an older "
              "program.",
              Out::unless_empty),
        field("commit", &SysInfoOut::commit, Use::optional,
              "The commit that program was built from, 12 hex digits. Absent from an older "
              "program and\nfrom a build made outside git.",
              Out::unless_empty),
        field("dirty", &SysInfoOut::dirty, Use::optional,
              "That build had changes not in `commit` (a developer's build).", Out::unless_empty),
    };
};

template <>
struct Choices<JournalKind> {
    static constexpr std::string_view name = "JournalKind";
    static constexpr std::string_view description =
        "Which journal lines [`JournalSearch`] returns.";
    // Listed in the order of JournalKind, as nothing else ties a name to its enumerator. Refused
    // calls count as `call`, so a line of that kind does not prove that the tool ran.
    static constexpr Choice values[] = {
        {"call", "A tool call the machine answered, refused ones included."},
        {"task", "A task's start or end."},
    };
};

// Paging goes backwards through `until`. If the oldest line has `t` 1700000000500, dividing by
// 1000 gives 1700000000 and adding 1 gives 1700000001. As `until` is excluded, the whole second
// 1700000000 is searched again; without the 1, its earlier lines would be lost. The caller has to
// drop the repeats.
template <>
struct Record<JournalSearch> {
    static constexpr std::string_view name = "JournalSearch";
    static constexpr std::string_view description = "";
    // `author` matches from the start of the name, which is why `agent:` alone takes in every
    // agent.
    static inline auto const fields = std::tuple{
        field("kind", &JournalSearch::kind, Use::defaulted,
              "Only calls or only task lines. Default: both."),
        field("tool", &JournalSearch::tool_name, Use::defaulted, "Only calls of this tool."),
        field("author", &JournalSearch::author, Use::defaulted,
              "Author or its start: `owner`, `agent:` (every agent), `agent:<name>`. A task's "
              "lines match\nthrough the `task_start` call that began it."),
        field("task", &JournalSearch::task, Use::defaulted,
              "Only the lines of this task (the server's task id)."),
        field("since", &JournalSearch::since, Use::defaulted,
              "At or after this time, unix seconds."),
        field("until", &JournalSearch::until, Use::defaulted,
              "Before this time, unix seconds. The next older page: the oldest line's `t` / "
              "1000, plus 1\n(lines of that second may repeat)."),
        field("text", &JournalSearch::text, Use::defaulted,
              "Text, any case, in what this caller may see of a line: the tool, the outcome, "
              "the\narguments, a task's command and folder."),
        field("limit", &JournalSearch::limit, Use::defaulted,
              "At most this many lines, the newest (default 100, at most 500)."),
    };
};

template <>
struct Record<JournalSearchOut> {
    static constexpr std::string_view name = "JournalSearchOut";
    static constexpr std::string_view description = "";
    // Most argument values are kept as length and hash, so a search cannot give back what was
    // written to a file. A task line has an `author` just as long as its `task_start` call is
    // still in the journal.
    static inline auto const fields = std::tuple{
        field("events", &JournalSearchOut::events, Use::required,
              "Journal lines, oldest first; `t` is unix milliseconds. `call` lines: `tool`, "
              "`author`,\n`task`, `sealed`, `args` as the journal keeps them (paths, command "
              "lines and flags in clear,\nother values as length and hash), `outcome`, `ms`. "
              "`task` lines: `event` `start` (`pid`,\n`argv`, `cwd`) or `end` (`code`, "
              "`signal`), with the `author` of their `task_start` when it\nis still in the "
              "journal. `hidden` names what this caller may not see."),
        field("more", &JournalSearchOut::more, Use::required,
              "The answer stopped at its limit or size: older matching lines may exist."),
    };
};

}  // namespace norvo_tools::detail

// Follows the specialisations above, one line for each of them.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::defs::JournalKind)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::SysInfo)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::Disk)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::SysInfoOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::JournalSearch)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::JournalSearchOut)

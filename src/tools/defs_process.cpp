/*
 * Describes the command, process and task tools as data: one ToolFacts constant per tool, then
 * tables that tie JSON keys to struct members. The templates in record.hpp walk those tables to
 * read arguments, write results and build schemas, so a change to a table changes all three
 * together. Default values come from the member initialisers of each struct, while the prose
 * beside a field merely repeats them. The macros at the end turn the tables into the Payload
 * functions and have to stay below them. No record here sets refuse_unknown or flattened, so
 * unknown keys are skipped on reading and a JSON array is accepted in place of an object.
 */
#include "tools/defs.hpp"
#include "tools/detail/record.hpp"

namespace norvo_tools::defs {

using norvo_wire::Risk;

// Adjacent literals join into one string, so the space ending each fragment is what keeps the
// words apart. The 600 s and 64 KiB limits are stated again in the field texts of ExecRun and
// ExecRunOut below; change them together.
ToolFacts const ExecRun::tool{
    "exec_run",
    "Run command",
    "Run one command and wait for its exit code, stdout and stderr; a non-zero exit is a "
    "result, not an error. At most 600 s; long or interactive work goes to task_start. Output "
    "keeps its last 64 KiB.",
    "0.0.1",
    620,
    false,
    Risk::Exec};

// The split between listed and merely counted processes has its counterpart in ProcListOut, where
// `procs` carries the entries and `others` the count.
ToolFacts const ProcList::tool{
    "proc_list",
    "List processes",
    "Processes of the user norvo runs as that a person or an agent started: pid, parent, "
    "command line, folder, start time and who started it. System helpers are only counted; "
    "other users' never shown.",
    "0.0.1",
    15,
    false,
    Risk::Read};

// Rated Destructive, unlike task_stop, which is rated Exec. The text names `term` as the default
// signal, and the field text in Record<ProcKill> says so again.
ToolFacts const ProcKill::tool{
    "proc_kill",
    "Stop process",
    "Signal one process of the user norvo runs as (default term) and wait for it to end. A "
    "norvo task ends with task_stop. The machine program, pid 1 and other users' processes are "
    "refused.",
    "0.0.1",
    40,
    false,
    Risk::Destructive};

// The text sends the reader to other tools by their exact names, so renaming task_output,
// task_stop or exec_run means editing this string as well.
ToolFacts const TaskStart::tool{
    "task_start",
    "Start task",
    "Start a command in a terminal on the machine; it keeps running after the call and the "
    "conversation end. Read it with task_output, end it with task_stop. For an exit code, use "
    "exec_run.",
    "0.0.1",
    10,
    false,
    Risk::Exec};

// The 200-line default appears here, in the text of the `lines` field and in the initialiser of
// TaskOutput::lines. The schema's "default" is taken from the initialiser alone, so the two texts
// have to follow it by hand.
ToolFacts const TaskOutput::tool{
    "task_output",
    "Task output",
    "A task's screen as text, whether it runs. The last 200 lines by default; the machine keeps "
    "1000 lines of its last 50 tasks until it restarts. What ran: journal_search.",
    "0.0.1",
    10,
    false,
    Risk::Read};

// A stop is reported before the task has ended, which is why the text points elsewhere for the
// ending and TaskStopOut has `stopping` rather than an exit code.
ToolFacts const TaskStop::tool{
    "task_stop",
    "Stop task",
    "Stop a task: SIGTERM to its process group, SIGKILL after 5 seconds. The ending shows in "
    "tasks_list and history_search a moment later.",
    "0.0.1",
    10,
    false,
    Risk::Exec};

}  // namespace norvo_tools::defs

namespace norvo_tools::detail {

using namespace norvo_tools::defs;

// Ties each spelling to an enumerator by position: read_enum casts the index found here to
// KillSignal, and spelling() indexes this array with the enumerator's value.
template <>
struct Choices<KillSignal> {
    static constexpr std::string_view name = "KillSignal";
    static constexpr std::string_view description = "";
    // The order has to match the declaration of KillSignal, with values counting up from 0.
    // Reading "hup" finds index 2 and yields the enumerator with value 2; swapping two entries
    // would silently swap their signals. As no entry has a description, choice_body emits a plain
    // string "enum" instead of "oneOf".
    static constexpr Choice values[] = {{"term"}, {"int"}, {"hup"}, {"kill"}};
};

// Neither `command` nor `argv` is marked required, so reading accepts both, one or none of them;
// the "give this or that" rule exists here only as text.
template <>
struct Record<ExecRun> {
    // Serves as the key under "$defs" and as the type name in reader errors ("struct ExecRun"). It
    // has to be unique among the types of one schema, since Defs::ref builds a name once and hands
    // out the same reference afterwards.
    static constexpr std::string_view name = "ExecRun";
    // Left empty, so record_body writes no "description" for the record; the fields still carry
    // theirs.
    static constexpr std::string_view description = "";
    // A tuple rather than an array, because each Field has its member's type as a template
    // argument. The order counts: a JSON array is read by position, so moving an entry changes
    // what such input means, and the first missing required field is the one an error names.
    static inline auto const fields = std::tuple{
        field("command", &ExecRun::command, Use::defaulted,
              "A shell command line, run as `/bin/sh -c <command>`. Give this or `argv`."),
        field("argv", &ExecRun::argv, Use::defaulted,
              "Program and arguments, run directly without a shell. Give this or `command`."),
        field("cwd", &ExecRun::cwd, Use::defaulted,
              "Working folder. Default: the user's home folder."),
        field("env", &ExecRun::env, Use::defaulted,
              "Extra environment variables for this command. It gets these and a small base "
              "(PATH, HOME,\nUSER, SHELL, the locale, the desktop session); nothing else of "
              "norvo's own environment."),
        field("timeout_secs", &ExecRun::timeout_secs, Use::defaulted,
              "Seconds before the command and its whole process group are stopped (default 120, "
              "at most\n600). Long work goes to `task_start`."),
        field("stdin", &ExecRun::stdin_text, Use::defaulted,
              "Text written to the command's standard input, then closed. Default: no input."),
    };
};

// The result of exec_run. Use::optional lets a reader meet a record without the key, but the
// writer ignores Use: with the default Out::always every key is written, and an empty
// std::optional comes out as null.
template <>
struct Record<ExecRunOut> {
    static constexpr std::string_view name = "ExecRunOut";
    static constexpr std::string_view description = "";
    // The keys `stdout` and `stderr` differ from their members `stdout_text` and `stderr_text`.
    // The plain names are macros in <cstdio>, which leaves string literals alone but would rewrite
    // an identifier.
    static inline auto const fields = std::tuple{
        field("exit_code", &ExecRunOut::exit_code, Use::optional,
              "Exit code; absent when the command was ended by a signal."),
        field("signal", &ExecRunOut::signal, Use::optional, "The signal that ended it (Unix)."),
        field("timed_out", &ExecRunOut::timed_out, Use::required,
              "Stopped because it ran longer than `timeout_secs`."),
        field("cancelled", &ExecRunOut::cancelled, Use::required,
              "Stopped because the call was cancelled."),
        field("stdout", &ExecRunOut::stdout_text, Use::required,
              "The end of standard output, at most 64 KiB, as text (invalid UTF-8 replaced)."),
        field("stderr", &ExecRunOut::stderr_text, Use::required,
              "The end of standard error, at most 64 KiB."),
        field("truncated", &ExecRunOut::truncated, Use::required,
              "Output was longer than what is returned; the whole of it is in the files below."),
        field("stdout_file", &ExecRunOut::stdout_file, Use::optional,
              "When stdout was longer than 64 KiB: a file on the machine with all of it (up to "
              "100 MiB),\nreadable with `fs_read`."),
        field("stderr_file", &ExecRunOut::stderr_file, Use::optional,
              "When stderr was longer than 64 KiB: a file on the machine with all of it (up to "
              "100 MiB),\nreadable with `fs_read`."),
        field("duration_ms", &ExecRunOut::duration_ms, Use::required),
    };
};

// The single field is defaulted, so `{}` reads as ProcList{}. Blank argument text gets there too
// when it passes through args_text, which turns it into `{}`.
template <>
struct Record<ProcList> {
    static constexpr std::string_view name = "ProcList";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("filter", &ProcList::filter, Use::defaulted,
              "Only processes whose program name or command line contains this text."),
    };
};

// `procs` has no text of its own, so its property in the schema carries just the shape of the
// member's type. Both keys are required: an array with one element fails with "struct ProcListOut
// with 2 elements".
template <>
struct Record<ProcListOut> {
    static constexpr std::string_view name = "ProcListOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("procs", &ProcListOut::procs, Use::required),
        field("others", &ProcListOut::others, Use::required,
              "The user's other processes, not listed (system helpers, or over the list's cap)."),
    };
};

// One process entry. `ppid` and `cwd` may be missing from an object, but in array form `ppid`
// holds slot 1, so it cannot be left out to reach `argv` in slot 2.
template <>
struct Record<Proc> {
    static constexpr std::string_view name = "Proc";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("pid", &Proc::pid, Use::required),
        field("ppid", &Proc::ppid, Use::optional),
        field("argv", &Proc::argv, Use::required,
              "Program and arguments, each cut to a sane length."),
        field("cwd", &Proc::cwd, Use::optional),
        field("started", &Proc::started, Use::required, "Unix seconds."),
        field("author", &Proc::author, Use::required,
              "`agent:claude-code`, `agent:codex`, or `user` (started from a shell, not by an "
              "agent)."),
    };
};

// Only `pid` is required. `[7]` fills slot 0 and leaves `signal` and `wait_secs` at their
// initialisers, while `[]` fails with "struct ProcKill with 3 elements" and `{}` fails as a
// missing `pid`.
template <>
struct Record<ProcKill> {
    static constexpr std::string_view name = "ProcKill";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("pid", &ProcKill::pid, Use::required),
        field("signal", &ProcKill::signal, Use::defaulted,
              "`term` (default), `int`, `hup` or `kill`."),
        field("wait_secs", &ProcKill::wait_secs, Use::defaulted,
              "Seconds to wait for the process to end (default 3, at most 30)."),
    };
};

// Required affects reading and the schema, not writing: a result without `exited` is refused when
// read back, so a new required field also makes results written earlier unreadable.
template <>
struct Record<ProcKillOut> {
    static constexpr std::string_view name = "ProcKillOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("pid", &ProcKillOut::pid, Use::required),
        field("signal", &ProcKillOut::signal, Use::required),
        field("exited", &ProcKillOut::exited, Use::required,
              "The process was gone within `wait_secs`."),
    };
};

// The `cwd` default differs from the one in ExecRun (the machine program's folder here, the home
// folder there), so the two texts are not interchangeable even though the first three keys match.
template <>
struct Record<TaskStart> {
    static constexpr std::string_view name = "TaskStart";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("command", &TaskStart::command, Use::defaulted,
              "A shell command line, run as `/bin/sh -c <command>` in the terminal. Give this or "
              "`argv`."),
        field("argv", &TaskStart::argv, Use::defaulted,
              "Program and arguments, run directly without a shell. Give this or `command`."),
        field("cwd", &TaskStart::cwd, Use::defaulted,
              "Working folder. Default: the machine program's folder."),
        field("cols", &TaskStart::cols, Use::defaulted, "Terminal width (default 120)."),
        field("rows", &TaskStart::rows, Use::defaulted, "Terminal height (default 40)."),
    };
};

// `task` is the id that the `task` fields of TaskOutput and TaskStop take; `pid` is not accepted
// in its place by either record.
template <>
struct Record<TaskStartOut> {
    static constexpr std::string_view name = "TaskStartOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &TaskStartOut::task, Use::required,
              "The task's id: pass it to `task_output` and `task_stop`."),
        field("pid", &TaskStartOut::pid, Use::required),
    };
};

// For `lines`, absent and 0 mean different things: an absent key keeps the initialiser of
// TaskOutput::lines, while an explicit 0 is stored as 0 and asks for everything kept.
template <>
struct Record<TaskOutput> {
    static constexpr std::string_view name = "TaskOutput";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &TaskOutput::task, Use::required,
              "Task id, as `task_start` or `tasks_list` returned it."),
        field("lines", &TaskOutput::lines, Use::defaulted,
              "Return only the last this many lines (default 200, 0 for all the machine keeps)."),
    };
};

// `running` comes with the text in one result, so a caller can tell a final screen from one that
// may still change.
template <>
struct Record<TaskOutputOut> {
    static constexpr std::string_view name = "TaskOutputOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &TaskOutputOut::task, Use::required),
        field("running", &TaskOutputOut::running, Use::required, "False once the task has ended."),
        field("text", &TaskOutputOut::text, Use::required,
              "The terminal's screen and recent scrollback as text, terminal codes applied."),
    };
};

// With one required field, `{}` fails as a missing `task`, and `[]` fails with the singular
// "struct TaskStop with 1 element" that length_name forms for a count of one.
template <>
struct Record<TaskStop> {
    static constexpr std::string_view name = "TaskStop";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &TaskStop::task, Use::required,
              "Task id, as `task_start` or `tasks_list` returned it."),
    };
};

// `stopping` speaks of the request being sent, not of the task being gone; ProcKillOut::exited is
// the field that reports an actual end.
template <>
struct Record<TaskStopOut> {
    static constexpr std::string_view name = "TaskStopOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("task", &TaskStopOut::task, Use::required),
        field("stopping", &TaskStopOut::stopping, Use::required,
              "The stop was sent; the ending arrives a moment later (`tasks_list`, "
              "`history_search`)."),
    };
};

}  // namespace norvo_tools::detail

// Each macro defines members of norvo_tools::Payload<T>, so it stands at global scope, outside
// both namespaces. It also instantiates Choices<T> or Record<T>, and an explicit specialisation
// has to be declared before its first use. A new record therefore needs its table above and a line
// here; KillSignal takes the CHOICE form, which adds spelling() and parse().
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::defs::KillSignal)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ExecRun)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ExecRunOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::Proc)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ProcList)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ProcListOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ProcKill)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::ProcKillOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskStart)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskStartOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskOutput)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskOutputOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskStop)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::defs::TaskStopOut)

/*
 * Declares plain data for the tools. A tool is an argument struct: its static `tool` member holds
 * the tool's facts and its `Output` alias names the struct that carries the answer, so code that
 * has the argument type can reach both. JSON keys are set by the Record tables in the .cpp files
 * and not by the member names, which lets a few members differ from their key. An optional member
 * keeps "not given" or "not known" apart from zero and from an empty string. The macro lines at
 * the end name the types in full because they stand outside the namespace.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the file, command, process, task, journal and host-facts tools.
namespace norvo_tools::defs {

// Files.

/// How `data` is to be read: the text itself, or base64 of the bytes.
enum class Encoding { utf8, base64 };

// Choices<EntryKind> lists the JSON names by position and mentions no enumerator, so a new kind
// has to go in the same place in both.
enum class EntryKind { file, dir, symlink, other };

struct FsReadOut {
    std::string path;
    std::uint64_t size = 0;
    // Counts bytes of the file, not characters of `data`.
    std::uint64_t offset = 0;
    Encoding encoding = Encoding::utf8;
    // Under base64 this is longer than the bytes it stands for, four characters for three bytes,
    // so the next offset must be worked out from the decoded length.
    std::string data;
    bool truncated = false;
};

struct FsRead {
    // Declared here and defined in a .cpp file. Being static it takes no room in a request, and
    // the Record table does not list it.
    static ToolFacts const tool;
    using Output = FsReadOut;

    std::string path;
    std::optional<std::uint64_t> offset{};
    std::optional<std::uint64_t> max_bytes{};
};

/// Also the receipt of a published upload.
struct FsWriteOut {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool created = false;
};

struct FsWrite {
    static ToolFacts const tool;
    using Output = FsWriteOut;

    std::string path;
    std::string data;
    std::optional<Encoding> encoding{};  // none means utf8
    // Differs from leaving out `expect_sha256`: this refuses an existing file even when the caller
    // knows its hash.
    bool create_only = false;
    // Stays none for a new file, as there is no earlier content to compare with.
    std::optional<std::string> expect_sha256{};
    bool mkdirs = false;
};

struct FsEditOut {
    std::string path;
    // With `replace_all` unset a successful edit gives 1, since any other number of occurrences is
    // refused.
    std::uint64_t replaced = 0;
    std::uint64_t size = 0;
    std::string sha256;
};

struct FsEdit {
    static ToolFacts const tool;
    using Output = FsEditOut;

    std::string path;
    std::string old;
    // The key is a reserved word in C++, so the member needs another name.
    std::string replacement;  // JSON key `new`
    bool replace_all = false;
    std::optional<std::string> expect_sha256{};
};

struct Entry {
    std::string name;
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;
    // None rather than 0 when there is no time to give, because 0 is a real time, the start of
    // 1970.
    std::optional<std::uint64_t> modified{};
};

struct FsListOut {
    std::string path;
    std::vector<Entry> entries{};
    bool truncated = false;
};

struct FsList {
    static ToolFacts const tool;
    using Output = FsListOut;

    std::string path;
    bool hidden = false;
    // None selects the default of 500 entries, which is not the same as passing 0.
    std::optional<std::uint32_t> limit{};
};

struct FsStatOut {
    std::string path;
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified{};
    std::optional<std::uint64_t> created{};
    std::optional<std::string> mode{};
    bool writable = false;
    // `path` comes back with symlinks followed, so this is what shows that the path asked for was
    // itself a link.
    std::optional<std::string> link_target{};
    // Stays none unless `hash` was set in the request.
    std::optional<std::string> sha256{};
};

struct FsStat {
    static ToolFacts const tool;
    using Output = FsStatOut;

    std::string path;
    bool hash = false;
};

struct SearchMatch {
    std::string path;
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;
    // Set together with `text`, and just for a search that gave `content`; a match by name leaves
    // both none.
    std::optional<std::uint64_t> line{};
    std::optional<std::string> text{};
};

struct FsSearchOut {
    std::string root;
    std::vector<SearchMatch> matches{};
    bool truncated = false;
    std::uint64_t scanned = 0;
};

struct FsSearch {
    static ToolFacts const tool;
    using Output = FsSearchOut;

    std::string root;
    std::optional<std::string> name{};
    std::optional<std::string> content{};
    bool ignore_case = false;
    bool hidden = false;
    std::optional<std::uint32_t> max_depth{};
    std::optional<std::uint32_t> limit{};
};

struct FsDeleteOut {
    std::string path;
    // None tells the caller that the entry was removed for good and cannot be restored.
    std::optional<std::string> trashed_to{};
};

struct FsDelete {
    static ToolFacts const tool;
    using Output = FsDeleteOut;

    std::string path;
    bool recursive = false;
    bool permanent = false;
};

// Commands, processes and tasks.

enum class KillSignal { term, int_, hup, kill };

struct ExecRunOut {
    // Optional because 0 is the usual code for success and so cannot also mean "no exit code", as
    // with a process ended by a signal.
    std::optional<std::int32_t> exit_code{};
    std::optional<std::int32_t> signal{};
    bool timed_out = false;
    bool cancelled = false;
    // The C library defines `stdout`, `stderr` and `stdin` as macros, so members of those names
    // could be rewritten by the preprocessor.
    std::string stdout_text;  // JSON key `stdout`
    std::string stderr_text;  // JSON key `stderr`
    bool truncated = false;
    std::optional<std::string> stdout_file{};
    std::optional<std::string> stderr_file{};
    std::uint64_t duration_ms = 0;
};

struct ExecRun {
    static ToolFacts const tool;
    using Output = ExecRunOut;

    // `command` and `argv` are both optional, so the type itself can hold either, both or neither;
    // it does not enforce a choice.
    std::optional<std::string> command{};
    std::optional<std::vector<std::string>> argv{};
    std::optional<std::string> cwd{};
    // A map, so a variable name appears once and the entries are kept sorted by name; empty when
    // no variables are passed.
    std::map<std::string, std::string> env{};
    std::optional<std::uint64_t> timeout_secs{};
    std::optional<std::string> stdin_text{};  // JSON key `stdin`
};

struct Proc {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> ppid{};
    std::vector<std::string> argv{};
    std::optional<std::string> cwd{};
    std::uint64_t started = 0;
    std::string author;
};

struct ProcListOut {
    std::vector<Proc> procs{};
    std::uint32_t others = 0;
};

struct ProcList {
    static ToolFacts const tool;
    using Output = ProcListOut;

    std::optional<std::string> filter{};
};

struct ProcKillOut {
    std::uint32_t pid = 0;
    KillSignal signal = KillSignal::term;
    bool exited = false;
};

struct ProcKill {
    static ToolFacts const tool;
    using Output = ProcKillOut;

    std::uint32_t pid = 0;
    std::optional<KillSignal> signal{};  // none means term
    std::optional<std::uint64_t> wait_secs{};
};

// Gives two different identifiers. `task` is what TaskOutput and TaskStop take, while ProcKill
// takes a `pid`; the two are not interchangeable.
struct TaskStartOut {
    std::uint64_t task = 0;
    std::uint32_t pid = 0;
};

struct TaskStart {
    static ToolFacts const tool;
    using Output = TaskStartOut;

    std::optional<std::string> command{};
    std::optional<std::vector<std::string>> argv{};
    std::optional<std::string> cwd{};
    std::optional<std::uint16_t> cols{};
    std::optional<std::uint16_t> rows{};
};

struct TaskOutputOut {
    std::uint64_t task = 0;
    bool running = false;
    std::string text;
};

struct TaskOutput {
    static ToolFacts const tool;
    using Output = TaskOutputOut;

    std::uint64_t task = 0;
    std::optional<std::uint32_t> lines{};
};

struct TaskStopOut {
    std::uint64_t task = 0;
    bool stopping = false;
};

struct TaskStop {
    static ToolFacts const tool;
    using Output = TaskStopOut;

    std::uint64_t task = 0;
};

// Journal.

/// Which journal lines a search returns.
enum class JournalKind { call, task };

struct JournalSearchOut {
    // Kept as raw JSON because call lines and task lines carry different keys, which one struct
    // could not describe plainly.
    std::vector<boost::json::value> events{};
    bool more = false;
};

struct JournalSearch {
    static ToolFacts const tool;
    using Output = JournalSearchOut;

    std::optional<JournalKind> kind{};
    // `tool` is already the static facts member of this struct, hence the longer name.
    std::optional<std::string> tool_name{};  // JSON key `tool`
    std::optional<std::string> author{};
    std::optional<std::uint64_t> task{};
    // Starts a half-open range in unix seconds: `since` is included and `until` is not. With 100
    // and 200, the seconds 100 to 199 match.
    std::optional<std::uint64_t> since{};
    std::optional<std::uint64_t> until{};
    std::optional<std::string> text{};
    std::optional<std::uint32_t> limit{};
};

// Host facts.

struct Disk {
    std::string mount;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

/// Also the machine record of a stage's answer.
struct SysInfoOut {
    std::string hostname;
    std::string os;
    std::optional<std::string> os_version{};
    std::optional<std::string> kernel{};
    std::string arch;
    std::uint32_t cpus = 0;
    std::uint64_t memory_total = 0;
    std::uint64_t memory_available = 0;
    std::uint64_t uptime = 0;
    std::optional<std::string> user{};
    std::optional<std::string> home{};
    std::vector<Disk> disks{};
    std::optional<std::string> program{};
    std::optional<std::string> commit{};
    bool dirty = false;

    bool operator==(SysInfoOut const&) const = default;
};

// Takes no arguments, yet the type is needed to carry `tool` and `Output` in the same way as the
// other tools.
struct SysInfo {
    static ToolFacts const tool;
    using Output = SysInfoOut;
};

}  // namespace norvo_tools::defs

// The enums and records of the file and host tools named from here on each have a matching DEFINE
// line in a .cpp file, below the table that describes them. Add or remove both together.
NORVO_TOOLS_CHOICE(norvo_tools::defs::Encoding);
NORVO_TOOLS_CHOICE(norvo_tools::defs::EntryKind);
NORVO_TOOLS_CHOICE(norvo_tools::defs::KillSignal);
NORVO_TOOLS_CHOICE(norvo_tools::defs::JournalKind);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsRead);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsReadOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsWrite);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsWriteOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsEdit);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsEditOut);
// Element types such as Entry, SearchMatch, Proc and Disk have their own line, although no tool
// returns one directly, because they are nested in vectors of an Output.
NORVO_TOOLS_RECORD(norvo_tools::defs::Entry);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsList);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsListOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsStat);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsStatOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::SearchMatch);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsSearch);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsSearchOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsDelete);
NORVO_TOOLS_RECORD(norvo_tools::defs::FsDeleteOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::ExecRun);
NORVO_TOOLS_RECORD(norvo_tools::defs::ExecRunOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::Proc);
NORVO_TOOLS_RECORD(norvo_tools::defs::ProcList);
NORVO_TOOLS_RECORD(norvo_tools::defs::ProcListOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::ProcKill);
NORVO_TOOLS_RECORD(norvo_tools::defs::ProcKillOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskStart);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskStartOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskOutput);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskOutputOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskStop);
NORVO_TOOLS_RECORD(norvo_tools::defs::TaskStopOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::JournalSearch);
NORVO_TOOLS_RECORD(norvo_tools::defs::JournalSearchOut);
NORVO_TOOLS_RECORD(norvo_tools::defs::Disk);
NORVO_TOOLS_RECORD(norvo_tools::defs::SysInfo);
NORVO_TOOLS_RECORD(norvo_tools::defs::SysInfoOut);
